/*
 * Cuts a page range out of a PDF into a file of its own. The source is opened once to learn its
 * page count and check the range; a range covering the whole document returns the source path with
 * nothing written. Otherwise PDFium reads the source through read_block, copies the pages into a
 * new document and saves it through FileWriter into a fresh temporary folder. SelectedPdf owns
 * that folder and removes it when destroyed. The PDFium calls of the copy all run while its mutex
 * is held.
 */
#include "pdf/selected_pages.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "infrastructure/atomic_file.hpp"
#include "pdf/pdfium_runtime.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;

// PDFium takes the version as ten times its number, so 17 writes a "%PDF-1.7" header.
constexpr int kPdfVersion17 = 17;

// A read-only file descriptor closed on every exit.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// PDFium's read callback: 1 means the whole block was filled, 0 that it was not. pread may return
// less than asked, so the loop goes on from `done`; an interrupted call is repeated. Reaching the
// end of the file early is a failure too, since the block would be incomplete.
int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  const int fd = *static_cast<int*>(param);
  unsigned long done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return 0;
    done += static_cast<unsigned long>(got);
  }
  return 1;
}

// Hands PDFium's output to a stdio file. `base` has to stay the first member, because write() gets
// back to the writer from its address.
struct FileWriter {
  FpdfFileWrite base{1, &FileWriter::write};
  std::FILE* file = nullptr;
  // Stays set after the first short write, so the caller can tell a file error from a PDFium one.
  bool failed = false;

  static int write(FpdfFileWrite* self, const void* data, unsigned long size) {
    // `base` is the first member, so the callback's pointer is the writer.
    auto* writer = reinterpret_cast<FileWriter*>(self);
    if (size > 0 && std::fwrite(data, 1, size, writer->file) != size) {
      writer->failed = true;
      return 0;
    }
    return 1;
  }
};

// Closes every document this function opened or created, under the lock.
class DocumentCloser {
 public:
  explicit DocumentCloser(const PdfiumApi* api) : api_(api) {}
  DocumentCloser(const DocumentCloser&) = delete;
  DocumentCloser& operator=(const DocumentCloser&) = delete;
  ~DocumentCloser() {
    for (FpdfDocument document : documents_)
      api_->FPDF_CloseDocument(document);
  }
  void own(FpdfDocument document) { documents_.push_back(document); }

 private:
  const PdfiumApi* api_;
  std::vector<FpdfDocument> documents_;
};

// mkdir itself tests whether a name is free, so no other process can take it between a check and
// the creation. Only a name already in use is tried again, up to 16 times; another error ends the
// search at once. Mode 0700 keeps the pages readable by the owner alone.
Result<fs::path, std::string> create_temp_dir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec)
    return fail(ec.message());
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The same ".tmp" and six letters and digits as an atomic write's file.
    fs::path dir = base / temporary_file_name();
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    if (errno != EEXIST)
      return fail(std::error_code(errno, std::generic_category()).message());
  }
  return fail(std::string("no unused temporary folder name found"));
}

}  // namespace

// A moved-from optional still holds a value, so exchange empties it; otherwise the old object's
// destructor would still act as an owner.
SelectedPdf::SelectedPdf(SelectedPdf&& other) noexcept
    : path_(std::move(other.path_)), temp_dir_(std::exchange(other.temp_dir_, std::nullopt)) {}

SelectedPdf& SelectedPdf::operator=(SelectedPdf&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, as its path is about to be overwritten.
    remove_temp_dir();
    path_ = std::move(other.path_);
    temp_dir_ = std::exchange(other.temp_dir_, std::nullopt);
  }
  return *this;
}

SelectedPdf::~SelectedPdf() {
  remove_temp_dir();
}

// Does nothing when the path is the user's own source, which comes without a temp_dir_. Errors are
// dropped because destructors call this.
void SelectedPdf::remove_temp_dir() noexcept {
  if (!temp_dir_)
    return;
  std::error_code ignored;
  fs::remove_all(*temp_dir_, ignored);
  temp_dir_.reset();
}

AppResult<SelectedPdf> prepare_selected_pages_pdf(const fs::path& source, std::uint32_t start_page,
                                                  std::uint32_t end_page) {
  std::uint32_t page_count = 0;
  {
    auto document = open_pdf_document(source);
    if (!document)
      return std::move(document).error();
    page_count = document->page_count();
  }
  // Checked here because PDFium's import does not report a range beyond the
  // document as an error of its own.
  if (start_page < 1 || start_page > end_page || end_page > page_count)
    return AppError::bad_request("PDF page range is outside the source document");
  // The source itself serves, and with no temp_dir it is not deleted later.
  if (start_page == 1 && end_page == page_count)
    return SelectedPdf(source, std::nullopt);

  auto api_result = pdfium_api();
  if (!api_result)
    return std::move(api_result).error();
  const PdfiumApi* api = *api_result;

  // Plain read: the user's PDF, from anywhere.
  FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    return AppError::file(fmt::format("Failed to open source PDF: {}",
                                      std::error_code(errno, std::generic_category()).message()));
  }
  // PDFium keeps the address of this variable for its reads, so it and `access` must outlive
  // `src`.
  int fd_value = fd.get();
  FpdfFileAccess access{static_cast<unsigned long>(info.st_size), read_block, &fd_value};

  std::lock_guard lock(pdfium_mutex());
  // Declared after the lock, so it is destroyed before it: the documents close while the mutex is
  // still held and the descriptor still open.
  DocumentCloser closer(api);
  FpdfDocument src = api->FPDF_LoadCustomDocument(&access, nullptr);
  if (src == nullptr) {
    return AppError::file(
        fmt::format("Failed to open source PDF: {}", pdfium_error_text(api->FPDF_GetLastError())));
  }
  closer.own(src);
  FpdfDocument dest = api->FPDF_CreateNewDocument();
  if (dest == nullptr) {
    return AppError::file(fmt::format("Failed to create sample PDF: {}",
                                      std::string("PDFium could not create a document")));
  }
  closer.own(dest);

  std::vector<int> indexes;
  indexes.reserve(end_page - start_page + 1);
  // PDFium counts pages from 0: pages 3 to 5 become indexes 2, 3 and 4. The check above rules out
  // page 0, which would wrap here.
  for (std::uint32_t page = start_page; page <= end_page; ++page)
    indexes.push_back(static_cast<int>(page - 1));
  if (api->FPDF_ImportPagesByIndex(dest, src, indexes.data(), indexes.size(), 0) == 0) {
    return AppError::file(
        fmt::format("Failed to copy selected PDF pages: {}",
                    std::string("a selected page could not be read from the source")));
  }

  // Created only after the copy has succeeded, so a page that cannot be read leaves no folder
  // behind.
  auto temp_dir = create_temp_dir();
  if (!temp_dir)
    return AppError::file(fmt::format("Failed to create sample directory: {}", temp_dir.error()));
  // From here on the folder is owned: an early return removes it.
  SelectedPdf selected(*temp_dir / kSelectedPagesFileName, *temp_dir);

  FileWriter writer;
  writer.file = std::fopen(selected.path().c_str(), "wbe");
  if (writer.file == nullptr) {
    return AppError::file(fmt::format("Failed to save selected PDF pages: {}",
                                      std::error_code(errno, std::generic_category()).message()));
  }
  const int saved = api->FPDF_SaveWithVersion(dest, &writer.base, 0, kPdfVersion17);
  // Buffered bytes may reach the disk only now, so a full disk can first show in fclose. It runs
  // before the checks so the file is closed on the failure paths too.
  const bool closed = std::fclose(writer.file) == 0;
  if (saved == 0 || writer.failed || !closed) {
    return AppError::file(fmt::format("Failed to save selected PDF pages: {}",
                                      writer.failed || !closed
                                          ? std::string("could not write the file")
                                          : std::string("PDFium could not write the document")));
  }
  return selected;
}

}  // namespace nimbrel::pdf
