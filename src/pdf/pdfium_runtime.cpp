/*
 * Loads PDFium at run time, offers its functions as tables of pointers and wraps documents and
 * pages in owning types. The first request for the table binds the library once per process: the
 * candidate folders are tried in order, then the loader's own search path, and success or failure
 * is kept. The text functions are resolved apart and may be missing without harm to the rest. One
 * mutex, which is not recursive, guards the PDFium calls made here, so these functions must not be
 * called while holding it. A page shares its document's state, so the document stays open until
 * its last page is gone.
 */
#include "pdf/pdfium_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/logging.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLibraryName = "libpdfium.so";
// Without RTLD_DEEPBIND PDFium's bundled FreeType symbols bind to the
// system's FreeType, and pages render differently.
constexpr int kDlopenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::pdfium_runtime");
}

// The pointer type comes from the slot, and nothing compares it with the library's real signature,
// so the table's declarations must match it. A missing symbol leaves the slot untouched.
template <class F>
bool resolve(void* handle, const char* name, F*& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr)
    return false;
  slot = reinterpret_cast<F*>(symbol);
  return true;
}

// Fills the whole table or reports that a function is missing.
bool resolve_table(void* handle, PdfiumApi& api) {
// One name serves as both the symbol looked up and the member filled, so the two cannot drift
// apart. The chain stops at the first missing function and leaves the table partly filled; the
// caller then drops it.
#define NIMBREL_RESOLVE(name) resolve(handle, #name, api.name)
  return NIMBREL_RESOLVE(FPDF_InitLibrary) && NIMBREL_RESOLVE(FPDF_LoadDocument) &&
         NIMBREL_RESOLVE(FPDF_LoadCustomDocument) && NIMBREL_RESOLVE(FPDF_GetLastError) &&
         NIMBREL_RESOLVE(FPDF_CloseDocument) && NIMBREL_RESOLVE(FPDF_GetPageCount) &&
         NIMBREL_RESOLVE(FPDF_LoadPage) && NIMBREL_RESOLVE(FPDF_ClosePage) &&
         NIMBREL_RESOLVE(FPDFPage_GetRotation) && NIMBREL_RESOLVE(FPDF_GetPageWidthF) &&
         NIMBREL_RESOLVE(FPDF_GetPageHeightF) && NIMBREL_RESOLVE(FPDFBitmap_CreateEx) &&
         NIMBREL_RESOLVE(FPDFBitmap_FillRect) && NIMBREL_RESOLVE(FPDFBitmap_GetBuffer) &&
         NIMBREL_RESOLVE(FPDFBitmap_GetWidth) && NIMBREL_RESOLVE(FPDFBitmap_GetHeight) &&
         NIMBREL_RESOLVE(FPDFBitmap_GetStride) && NIMBREL_RESOLVE(FPDFBitmap_Destroy) &&
         NIMBREL_RESOLVE(FPDF_RenderPageBitmap) &&
         NIMBREL_RESOLVE(FPDFDOC_InitFormFillEnvironment) &&
         NIMBREL_RESOLVE(FPDFDOC_ExitFormFillEnvironment) && NIMBREL_RESOLVE(FPDF_GetFormType) &&
         NIMBREL_RESOLVE(FPDF_FFLDraw) && NIMBREL_RESOLVE(FPDF_CreateNewDocument) &&
         NIMBREL_RESOLVE(FPDF_ImportPagesByIndex) && NIMBREL_RESOLVE(FPDF_SaveWithVersion);
#undef NIMBREL_RESOLVE
}

std::optional<PdfiumLibrary> load_library(const std::string& name_or_path) {
  // A name without a slash is searched for along the loader's library path; one with a slash is
  // opened as a file.
  void* handle = dlopen(name_or_path.c_str(), kDlopenFlags);
  if (handle == nullptr)
    return std::nullopt;
  PdfiumLibrary library;
  library.handle = handle;
  library.file = name_or_path;
  if (!resolve_table(handle, library.api)) {
    dlclose(handle);
    return std::nullopt;
  }
  return library;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // This link names the running binary whatever the working folder or the way the program was
  // started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path())
    return std::nullopt;
  return exe.parent_path();
}

fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// After binding, either library or failure is filled. The text functions have a flag of their own,
// because they are resolved only when first asked for.
struct BindingCell {
  std::once_flag once;
  std::optional<PdfiumLibrary> library;
  std::string failure;
  std::once_flag text_once;
  std::optional<PdfiumTextApi> text;
};

BindingCell& binding_cell() {
  static BindingCell cell;
  return cell;
}

void bind_pdfium(BindingCell& cell) {
  // The resource folder is read at this moment, so recording one after the first use of PDFium has
  // no effect.
  auto folders =
      pdfium_candidate_folders(resource_dir_cell().get(), executable_dir(), working_dir());
  std::lock_guard lock(pdfium_mutex());
  if (auto found = find_pdfium_in(folders)) {
    log()->info("Successfully bound PDFium from path: {}", found->file.string());
    // PDFium has to be initialised before any other of its functions is called, hence before the
    // table is stored for others.
    found->api.FPDF_InitLibrary();
    cell.library = std::move(found);
    return;
  }
  if (auto system = load_library(std::string(kLibraryName))) {
    log()->info("Successfully bound PDFium from system library");
    system->api.FPDF_InitLibrary();
    cell.library = std::move(system);
    return;
  }
  cell.failure = pdfium_missing_message();
}

// Form-fill information of interface version 1: every callback left empty
// (PDFium checks each before calling it). Room is kept for later members.
struct FormFillInfo {
  int version = 1;
  std::array<void*, 40> callbacks{};
};

}  // namespace

struct PdfDocument::State {
  const PdfiumApi* api = nullptr;
  FpdfDocument document = nullptr;
  FpdfFormHandle form = nullptr;
  // PDFium keeps the pointer to this structure, so it must live as long as the form handle. It is
  // freed only after the destructor's body has closed the form.
  std::unique_ptr<FormFillInfo> form_info;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The form environment refers to the document and is closed before it. The destructor takes the
  // mutex itself, so the last reference must not be dropped while the mutex is held.
  ~State() {
    std::lock_guard lock(pdfium_mutex());
    if (form != nullptr)
      api->FPDFDOC_ExitFormFillEnvironment(form);
    if (document != nullptr)
      api->FPDF_CloseDocument(document);
  }
};

std::mutex& pdfium_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string pdfium_missing_message() {
  return fmt::format(
      "PDFium dynamic library missing: '{0}' could not be loaded. Please ensure '{0}' is bundled "
      "in the application directory or resources folder.",
      kLibraryName);
}

// Call this without holding the mutex, since the first call locks it while binding. The returned
// pointer stays valid because the cell is static and its library is not replaced after binding.
AppResult<const PdfiumApi*> pdfium_api() {
  BindingCell& cell = binding_cell();
  std::call_once(cell.once, [&cell] { bind_pdfium(cell); });
  if (!cell.library)
    return AppError::internal(cell.failure);
  return &cell.library->api;
}

// All or nothing: if one text function is missing, no table is returned, so a caller need not test
// single pointers.
std::optional<PdfiumTextApi> resolve_pdfium_text_api(void* handle) {
  PdfiumTextApi api{};
#define NIMBREL_RESOLVE(name) resolve(handle, #name, api.name)
  const bool complete =
      NIMBREL_RESOLVE(FPDFText_LoadPage) && NIMBREL_RESOLVE(FPDFText_ClosePage) &&
      NIMBREL_RESOLVE(FPDFText_CountChars) && NIMBREL_RESOLVE(FPDFText_GetUnicode) &&
      NIMBREL_RESOLVE(FPDFText_GetCharBox) && NIMBREL_RESOLVE(FPDFText_GetCharOrigin) &&
      NIMBREL_RESOLVE(FPDFText_GetFontSize) && NIMBREL_RESOLVE(FPDFText_GetLooseCharBox);
#undef NIMBREL_RESOLVE
  if (!complete)
    return std::nullopt;
  return api;
}

const PdfiumTextApi* pdfium_text_api() {
  // Binding comes first: only its success makes sure that the library read inside the call_once
  // below is there.
  if (!pdfium_api())
    return nullptr;
  BindingCell& cell = binding_cell();
  std::call_once(cell.text_once, [&cell] {
    cell.text = resolve_pdfium_text_api(cell.library->handle);
    if (!cell.text)
      log()->warn("PDFium lacks the text functions; no page has a text layer");
  });
  return cell.text ? &*cell.text : nullptr;
}

// Gives the search order. Folders /r, /e and /w yield /r, /r/resources, /e, /e/resources, /w and
// /w/resources, so a library in the resource folder wins over one beside the binary. An absent
// resource or executable folder is left out.
std::vector<fs::path> pdfium_candidate_folders(const std::optional<fs::path>& resource_dir,
                                               const std::optional<fs::path>& executable_dir,
                                               const fs::path& working_dir) {
  std::vector<fs::path> listed;
  auto add_with_resources = [&listed](const fs::path& folder) {
    listed.push_back(folder);
    listed.push_back(folder / "resources");
  };
  // An empty resource folder means none was recorded.
  if (resource_dir && !resource_dir->empty())
    add_with_resources(*resource_dir);
  if (executable_dir)
    add_with_resources(*executable_dir);
  add_with_resources(working_dir);

  std::vector<fs::path> folders;
  for (auto& folder : listed) {
    if (!folders.empty() && folders.back() == folder)
      continue;
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::optional<PdfiumLibrary> find_pdfium_in(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const fs::path file = folder / kLibraryName;
    std::error_code ec;
    if (!fs::exists(file, ec))
      continue;
    // dlopen searches the library path for a bare name; a relative folder
    // must stay a path.
    std::string path = file.string();
    // For an empty folder the joined path is just the file name, which becomes "./libpdfium.so".
    if (path.find('/') == std::string::npos)
      path.insert(0, "./");
    // A file that exists but cannot be loaded, or lacks a function, does not end the search; the
    // next folder is tried.
    if (auto library = load_library(path)) {
      library->file = file;
      return library;
    }
  }
  return std::nullopt;
}

// Puts PDFium's error codes into words. A code not listed keeps its number in the text, so 0 gives
// "unknown error (code 0)".
std::string pdfium_error_text(unsigned long code) {
  switch (code) {
    case 1:
      return "unknown error";
    case 2:
      return "file not found or could not be opened";
    case 3:
      return "file not in PDF format or corrupted";
    case 4:
      return "password required or incorrect password";
    case 5:
      return "unsupported security scheme";
    case 6:
      return "page not found or content error";
    default:
      return fmt::format("unknown error (code {})", code);
  }
}

std::uint32_t PdfDocument::page_count() const {
  std::lock_guard lock(pdfium_mutex());
  const int count = state_->api->FPDF_GetPageCount(state_->document);
  // A negative count is reported as no pages; cast directly, it would turn into a huge unsigned
  // number.
  return count < 0 ? 0 : static_cast<std::uint32_t>(count);
}

PdfPage::PdfPage(std::shared_ptr<PdfDocument::State> document, FpdfPage page)
    : document_(std::move(document)), page_(page) {}

// The source is left with a null page, so its destructor closes nothing and the page is closed
// once.
PdfPage::PdfPage(PdfPage&& other) noexcept
    : document_(std::move(other.document_)), page_(std::exchange(other.page_, nullptr)) {}

PdfPage& PdfPage::operator=(PdfPage&& other) noexcept {
  if (this != &other) {
    // The old page moves into dropped and is closed at the end of this block, while dropped still
    // holds the document it belongs to.
    PdfPage dropped(std::move(*this));
    document_ = std::move(other.document_);
    page_ = std::exchange(other.page_, nullptr);
  }
  return *this;
}

// The page is closed in the body, before the member holding the document is released. The lock
// also ends with the body, so if that was the last reference, the document's destructor can take
// the mutex.
PdfPage::~PdfPage() {
  if (page_ == nullptr)
    return;
  std::lock_guard lock(pdfium_mutex());
  document_->api->FPDF_ClosePage(page_);
}

int PdfPage::rotation_quarters() const {
  std::lock_guard lock(pdfium_mutex());
  const int rotation = document_->api->FPDFPage_GetRotation(page_);
  // The values 0 to 3 are quarter turns; anything else is treated as not rotated.
  return rotation >= 0 && rotation <= 3 ? rotation : 0;
}

float PdfPage::width_points() const {
  std::lock_guard lock(pdfium_mutex());
  return document_->api->FPDF_GetPageWidthF(page_);
}

float PdfPage::height_points() const {
  std::lock_guard lock(pdfium_mutex());
  return document_->api->FPDF_GetPageHeightF(page_);
}

// May be null when the document has no form. No lock is needed, as the handle is settled before
// the document is handed out.
FpdfFormHandle PdfPage::form() const {
  return document_->form;
}

AppResult<PdfDocument> open_pdf_document(const fs::path& path) {
  // Has to come before the lock below, because the first binding locks the same mutex.
  auto api = pdfium_api();
  if (!api)
    return std::move(api).error();
  auto state = std::make_shared<PdfDocument::State>();
  state->api = *api;

  // Declared after state on purpose: on the error return the lock is released first and state is
  // destroyed after it. The other way round, the destructor would wait for a mutex this thread
  // still holds.
  std::lock_guard lock(pdfium_mutex());
  state->document = state->api->FPDF_LoadDocument(path.c_str(), nullptr);
  if (state->document == nullptr) {
    // The error code is read under the same lock as the failed load, before another thread's call
    // could replace it.
    return AppError::file(fmt::format("Failed to open PDF document with PDFium {}: {}",
                                      path.string(),
                                      pdfium_error_text(state->api->FPDF_GetLastError())));
  }
  state->form_info = std::make_unique<FormFillInfo>();
  state->form =
      state->api->FPDFDOC_InitFormFillEnvironment(state->document, state->form_info.get());
  // A document without a form gives up its environment at once, so a null form later means that
  // there are no fields to draw.
  if (state->form != nullptr &&
      state->api->FPDF_GetFormType(state->document) == kFpdfFormTypeNone) {
    state->api->FPDFDOC_ExitFormFillEnvironment(state->form);
    state->form = nullptr;
  }
  return PdfDocument(std::move(state));
}

AppResult<PdfPage> load_pdf_page(const PdfDocument& document, std::uint32_t index) {
  if (index > kMaxPageIndex)
    return AppError::processing(fmt::format("Page index {} out of range", index));
  const auto& state = document.state();
  std::lock_guard lock(pdfium_mutex());
  const int count = state->api->FPDF_GetPageCount(state->document);
  // PDFium counts pages as int, so an index below the count also fits the cast in the call that
  // follows.
  if (count < 0 || index >= static_cast<std::uint32_t>(count)) {
    return AppError::processing(
        fmt::format("Failed to load page {}: {}", index, pdfium_error_text(6)));
  }
  FpdfPage page = state->api->FPDF_LoadPage(state->document, static_cast<int>(index));
  if (page == nullptr) {
    // FPDF_LoadPage sets no error code of its own; an earlier call's would mislead.
    return AppError::processing(
        fmt::format("Failed to load page {}: {}", index, pdfium_error_text(6)));
  }
  // The page gets its own reference to the state, so it remains usable after the caller's document
  // object is gone.
  return PdfPage(state, page);
}

}  // namespace nimbrel::pdf
