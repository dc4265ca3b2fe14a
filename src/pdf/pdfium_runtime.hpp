#pragma once
// PDFium, loaded at run time from libpdfium.so and bound once per process.
// PDFium is not safe for concurrent use: every call into it, through the
// types here or through `pdfium_api()`, is made while holding
// `pdfium_mutex()`. The wrappers below take the lock themselves.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/error.hpp"

namespace nimbrel::pdf {

// PDFium's opaque handles.
using FpdfDocument = void*;
using FpdfPage = void*;
using FpdfBitmap = void*;
using FpdfFormHandle = void*;

// int (*m_GetBlock)(param, position, buffer, size): non-zero on success.
struct FpdfFileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct FpdfFileWrite {
  int version;
  int (*write_block)(FpdfFileWrite* self, const void* data, unsigned long size);
};

inline constexpr int kFpdfBitmapBgra = 4;
inline constexpr int kFpdfAnnot = 0x01;
inline constexpr int kFpdfReverseByteOrder = 0x10;
inline constexpr int kFpdfFormTypeNone = 0;

// The binding table: every PDFium function the system calls. A library file
// counts as PDFium only when all of them resolve.
struct PdfiumApi {
  void (*FPDF_InitLibrary)();
  FpdfDocument (*FPDF_LoadDocument)(const char* path, const char* password);
  FpdfDocument (*FPDF_LoadCustomDocument)(FpdfFileAccess* access, const char* password);
  unsigned long (*FPDF_GetLastError)();
  void (*FPDF_CloseDocument)(FpdfDocument document);
  int (*FPDF_GetPageCount)(FpdfDocument document);
  FpdfPage (*FPDF_LoadPage)(FpdfDocument document, int index);
  void (*FPDF_ClosePage)(FpdfPage page);
  int (*FPDFPage_GetRotation)(FpdfPage page);
  float (*FPDF_GetPageWidthF)(FpdfPage page);
  float (*FPDF_GetPageHeightF)(FpdfPage page);
  FpdfBitmap (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan,
                                    int stride);
  // Returns void in older PDFium releases and a boolean in newer ones; the
  // result is never read.
  void (*FPDFBitmap_FillRect)(FpdfBitmap bitmap, int left, int top, int width, int height,
                              unsigned long color);
  void* (*FPDFBitmap_GetBuffer)(FpdfBitmap bitmap);
  int (*FPDFBitmap_GetWidth)(FpdfBitmap bitmap);
  int (*FPDFBitmap_GetHeight)(FpdfBitmap bitmap);
  int (*FPDFBitmap_GetStride)(FpdfBitmap bitmap);
  void (*FPDFBitmap_Destroy)(FpdfBitmap bitmap);
  void (*FPDF_RenderPageBitmap)(FpdfBitmap bitmap, FpdfPage page, int start_x, int start_y,
                                int size_x, int size_y, int rotate, int flags);
  FpdfFormHandle (*FPDFDOC_InitFormFillEnvironment)(FpdfDocument document, void* form_info);
  void (*FPDFDOC_ExitFormFillEnvironment)(FpdfFormHandle form);
  int (*FPDF_GetFormType)(FpdfDocument document);
  void (*FPDF_FFLDraw)(FpdfFormHandle form, FpdfBitmap bitmap, FpdfPage page, int start_x,
                       int start_y, int size_x, int size_y, int rotate, int flags);
  FpdfDocument (*FPDF_CreateNewDocument)();
  int (*FPDF_ImportPagesByIndex)(FpdfDocument dest, FpdfDocument src, const int* page_indices,
                                 unsigned long length, int index);
  int (*FPDF_SaveWithVersion)(FpdfDocument document, FpdfFileWrite* write, unsigned long flags,
                              int file_version);
};

// PDFium's text functions, bound apart from the table above: a library
// without them still renders and cuts pages, and its PDFs read as having no
// text layer.
using FpdfTextPage = void*;
struct PdfiumTextApi {
  FpdfTextPage (*FPDFText_LoadPage)(FpdfPage page);
  void (*FPDFText_ClosePage)(FpdfTextPage text_page);
  int (*FPDFText_CountChars)(FpdfTextPage text_page);
  unsigned int (*FPDFText_GetUnicode)(FpdfTextPage text_page, int index);
  int (*FPDFText_GetCharBox)(FpdfTextPage text_page, int index, double* left, double* right,
                             double* bottom, double* top);
  // Where the character stands: its baseline.
  int (*FPDFText_GetCharOrigin)(FpdfTextPage text_page, int index, double* x, double* y);
  // The character's font size in points; 0 when unknown.
  double (*FPDFText_GetFontSize)(FpdfTextPage text_page, int index);
  // The character's box from its origin to its advance (the tight box above
  // hugs its ink), in the order left, top, right, bottom.
  int (*FPDFText_GetLooseCharBox)(FpdfTextPage text_page, int index, float* rect);
};

// The text functions of a loaded library, or none when one is missing.
std::optional<PdfiumTextApi> resolve_pdfium_text_api(void* handle);

// The text functions of the bound library; null when PDFium is not bound or
// lacks them. Resolved once, on first use.
const PdfiumTextApi* pdfium_text_api();

// The one lock around every PDFium call of the process.
std::mutex& pdfium_mutex();

// The bound library; binds on first use. A binding failure is kept for the
// rest of the process and returned as an Internal error with its text.
AppResult<const PdfiumApi*> pdfium_api();

// "PDFium dynamic library missing: 'libpdfium.so' could not be loaded. ..."
std::string pdfium_missing_message();

// The folders searched, in order: the resource folder, the executable's
// folder, the working folder, each followed by its `resources` subfolder;
// a folder equal to the one right before it is dropped.
std::vector<std::filesystem::path> pdfium_candidate_folders(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir,
    const std::filesystem::path& working_dir);

// A library file that loaded and resolved the whole table.
struct PdfiumLibrary {
  void* handle = nullptr;
  std::filesystem::path file;
  PdfiumApi api{};
};

// Tries libpdfium.so in each folder in order and returns the first complete
// one. Files that do not load or lack a function are passed over.
std::optional<PdfiumLibrary> find_pdfium_in(const std::vector<std::filesystem::path>& folders);

// The cause text of a PDFium error code (FPDF_GetLastError).
std::string pdfium_error_text(unsigned long code);

// An open PDFium document, closed when the last owner (the document or one of
// its pages) is dropped.
class PdfDocument {
 public:
  struct State;

  explicit PdfDocument(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::uint32_t page_count() const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class PdfPage {
 public:
  PdfPage(std::shared_ptr<PdfDocument::State> document, FpdfPage page);
  PdfPage(PdfPage&& other) noexcept;
  PdfPage& operator=(PdfPage&& other) noexcept;
  PdfPage(const PdfPage&) = delete;
  PdfPage& operator=(const PdfPage&) = delete;
  ~PdfPage();

  // PDFium's quarter turns (0..3); anything else reads as 0.
  int rotation_quarters() const;
  float width_points() const;
  float height_points() const;

  FpdfPage raw() const { return page_; }
  // The document's form-fill handle, or null when it has no forms.
  FpdfFormHandle form() const;

 private:
  std::shared_ptr<PdfDocument::State> document_;
  FpdfPage page_ = nullptr;
};

inline constexpr std::uint32_t kMaxPageIndex = 65535;

AppResult<PdfDocument> open_pdf_document(const std::filesystem::path& path);
AppResult<PdfPage> load_pdf_page(const PdfDocument& document, std::uint32_t index);

}  // namespace nimbrel::pdf
