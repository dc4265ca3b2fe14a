/* A library named libpdfium.so that lacks most of PDFium's functions: the
   loader must pass it over. */
void FPDF_InitLibrary(void) {}
