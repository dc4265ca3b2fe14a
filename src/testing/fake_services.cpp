/*
 * Runs a loopback HTTP server that plays an OCR API, a job API and an object store, answering from
 * the PDF bytes a client has uploaded. Each route first records the request in the journal, then
 * lets a matching fault of the scenario delay, hold or replace the answer, and only then runs its
 * own handler. Uploads and jobs sit in maps under random ids, so a client must upload before it
 * asks for OCR. The OCR text is the PDF's own text layer, read through PDFium and rewritten as
 * markdown. One mutex guards the journal, faults, files and jobs; one condition variable wakes
 * held requests when another request arrives, a hang is released or the server stops.
 */
#include "testing/fake_services.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <httplib.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "infrastructure/base64.hpp"
#include "infrastructure/line_output.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/pdfium_runtime.hpp"

namespace nimbrel::testing {
namespace {

using FpdfTextPage = void*;

// The text functions of the PDFium library that the product has bound.
struct PdfiumText {
  // dlsym returns untyped pointers, so these signatures must match PDFium's C functions exactly;
  // the compiler cannot check them.
  FpdfTextPage (*load)(pdf::FpdfPage) = nullptr;
  void (*close)(FpdfTextPage) = nullptr;
  int (*count)(FpdfTextPage) = nullptr;
  int (*get)(FpdfTextPage, int, int, unsigned short*) = nullptr;
  double (*font_size)(FpdfTextPage, int) = nullptr;  // may be missing
};

// Finds the text functions once per process and keeps the outcome, failure included: if PDFium is
// unavailable at the first call, later calls return null too. Callers must handle null, as
// read_pdf does by leaving the page text empty.
const PdfiumText* pdfium_text() {
  static std::once_flag once;
  static PdfiumText text;
  static bool ok = false;
  std::call_once(once, [] {
    auto api = pdf::pdfium_api();
    if (!api)
      return;
    Dl_info info{};
    // The address of a function already bound tells which library file it came from, so no path
    // has to be configured here.
    if (dladdr(reinterpret_cast<void*>((*api)->FPDF_LoadPage), &info) == 0 ||
        info.dli_fname == nullptr)
      return;
    // RTLD_NOLOAD only returns a handle to a library that is already loaded. The text functions
    // must come from the same instance as the page handles, since a second copy would not share
    // its state. The handle stays open, which keeps the pointers valid.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
      return;
    text.load = reinterpret_cast<decltype(text.load)>(dlsym(handle, "FPDFText_LoadPage"));
    text.close = reinterpret_cast<decltype(text.close)>(dlsym(handle, "FPDFText_ClosePage"));
    text.count = reinterpret_cast<decltype(text.count)>(dlsym(handle, "FPDFText_CountChars"));
    text.get = reinterpret_cast<decltype(text.get)>(dlsym(handle, "FPDFText_GetText"));
    text.font_size =
        reinterpret_cast<decltype(text.font_size)>(dlsym(handle, "FPDFText_GetFontSize"));
    // font_size is left out of this check: without it the text can still be read, and only the
    // heading levels are lost.
    ok = text.load && text.close && text.count && text.get;
  });
  return ok ? &text : nullptr;
}

// Converts up to the first zero unit, so the terminator in read_pdf's buffer never reaches the
// text.
std::string utf16_to_utf8(const std::vector<unsigned short>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c == 0)
      break;
    // PDFium marks a hyphen that breaks a line with U+FFFE; neither that nor a
    // control character is text an OCR service would send.
    if (c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != '\n' && c != '\r' && c != '\t'))
      continue;
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The bounds test comes before the look at the next unit, as a high surrogate may be
    // the last one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // The low half is used up here; without this step the loop would meet it again and add a
      // replacement character.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair has no valid UTF-8 form, so the replacement character stands in for it.
      c = 0xFFFD;
    }
    unicode::append_utf8(out, c);
  }
  return out;
}

// What the OCR answer needs to know of a page. The defaults, 612 x 792 points, are US Letter and
// apply when a page cannot be loaded or the requested index lies past the end of the PDF.
struct PageFacts {
  double width_points = 612;
  double height_points = 792;
  std::string text;
  std::vector<int> heading_levels;  // per line of `text`: 0, or 1 to 3
};

// Lines set in a larger type than the page's body text are headings, as the
// OCR service writes them: 1.6 times the body's size or more is a chapter,
// 1.3 a section, 1.15 a subsection; a line's size is its characters' median,
// and a line without a letter (a page number) is never a heading. `sizes`
// holds each text unit's size.
std::vector<int> heading_levels_of(const std::vector<unsigned short>& units,
                                   const std::vector<double>& sizes) {
  // Lines are split at '\n' only and blank ones keep their entry, so that index l here is the same
  // line that plain_text_as_markdown counts. `sizes` must not be longer than `units`.
  std::vector<std::vector<double>> lines(1);
  std::vector<bool> lettered(1, false);
  std::map<long, std::size_t> weight;  // size in tenths of a point -> characters
  for (std::size_t i = 0; i < sizes.size() && units[i] != 0; ++i) {
    if (units[i] == '\n') {
      lines.emplace_back();
      lettered.push_back(false);
      continue;
    }
    // Spaces and control characters often carry sizes that say nothing about the visible type, so
    // neither the median nor the body size counts them.
    if (units[i] <= ' ' || sizes[i] <= 0)
      continue;
    lines.back().push_back(sizes[i]);
    // Units from 0x80 up count as letters without asking isalpha, which is only defined for values
    // that fit an unsigned char.
    lettered.back() = lettered.back() || units[i] >= 0x80 || std::isalpha(units[i]) != 0;
    // Rounding to tenths lets sizes that differ by noise share a key: 11.96 and 12.04 both count
    // as 120.
    ++weight[std::lround(sizes[i] * 10)];
  }
  std::vector<int> levels(lines.size(), 0);
  if (weight.empty())
    return levels;
  // The body size is the one most characters have. The map is sorted and max_element keeps the
  // first of equals, so on a tie the smaller size wins.
  const double body =
      static_cast<double>(std::max_element(weight.begin(), weight.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; })
                              ->first) /
      10.0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (lines[l].empty() || !lettered[l])
      continue;
    // Partial sorting is enough to put the median in place, and the line's order is not needed
    // afterwards. With an even count the upper middle is taken: 10, 10, 14, 14 gives 14.
    std::nth_element(lines[l].begin(), lines[l].begin() + lines[l].size() / 2, lines[l].end());
    const double ratio = lines[l][lines[l].size() / 2] / body;
    // Tested from the largest threshold down. With a body of 10 points, a median of 18 gives level
    // 1, 14 gives 2, 12 gives 3 and 11 gives 0.
    levels[l] = ratio >= 1.6 ? 1 : ratio >= 1.3 ? 2 : ratio >= 1.15 ? 3 : 0;
  }
  return levels;
}

}  // namespace

// Works line by line: trims, adds the heading marks, escapes. `heading_levels` may be shorter than
// the text or empty, and lines past its end are plain. A line "A_b" of level 2 becomes "## A\_b".
std::string plain_text_as_markdown(const std::string& text, const std::vector<int>& heading_levels,
                                   bool bare_angle_brackets) {
  std::string out;
  std::string line;
  std::size_t line_number = 0;
  const auto flush = [&] {
    const int level = line_number < heading_levels.size() ? heading_levels[line_number] : 0;
    // Counted for blank lines too, because heading_levels has an entry for those; skipping them
    // would shift every later heading.
    ++line_number;
    std::size_t a = line.find_first_not_of(" \t");
    std::size_t b = line.find_last_not_of(" \t");
    std::string trimmed = a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
    if (trimmed.empty()) {
      // A blank line ends a paragraph once: after "a\n" it makes "a\n\n", and further blank lines
      // add nothing. Blank lines before the first text are dropped.
      if (!out.empty() && out.substr(out.size() - std::min<std::size_t>(2, out.size())) != "\n\n")
        out += "\n";
    } else {
      // Plain text as markdown: the characters markdown or HTML would read
      // as syntax are escaped, as a text-to-markdown reader writes them.
      // Square brackets stay bare, as the OCR service writes them: in its
      // markdown a backslash before "[" or "]" opens or closes a display
      // formula, so an escaped "x[1]" would read as one.
      if (level > 0)
        out.append(static_cast<std::size_t>(level), '#').push_back(' ');
      for (char ch : trimmed) {
        // With bare_angle_brackets set, "<" and ">" pass unescaped, so a test can see how a client
        // copes with text that looks like HTML.
        const bool bare = bare_angle_brackets && (ch == '<' || ch == '>');
        if (!bare && std::string_view("\\`*_<>#|$").find(ch) != std::string_view::npos)
          out += '\\';
        out += ch;
      }
      out += "\n";
    }
    line.clear();
  };
  for (char c : text) {
    // Dropping '\r' makes "\r\n" a single line break and keeps the line count equal to that of
    // heading_levels_of.
    if (c == '\r')
      continue;
    if (c == '\n') {
      flush();
    } else {
      line += c;
    }
  }
  // The last line may have no '\n' after it. If the text did end in one, this call sees an empty
  // line, and the loop below strips the newline it may add.
  flush();
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

namespace {

// Returns one entry per page, in page order. A page that fails to load still gets an entry with
// the defaults, so an index into the result stays a page index. If the temporary file cannot be
// made or the PDF cannot be opened, the result is empty.
std::vector<PageFacts> read_pdf(const std::string& bytes) {
  std::vector<PageFacts> pages;
  char name[] = "/tmp/nimbrel-fake-pdf-XXXXXX";
  // mkstemp creates the file and writes its unique name over the X's, so handlers running at the
  // same time do not share a file. open_pdf_document needs a path, hence the detour over the disk.
  const int fd = ::mkstemp(name);
  if (fd < 0)
    return pages;
  ::close(fd);
  {
    // The block closes the stream, and so flushes it, before PDFium opens the file.
    std::ofstream out(name, std::ios::binary);
    out << bytes;
  }
  {
    // The document lives only in this block, so it is closed before the file is removed.
    auto document = pdf::open_pdf_document(name);
    if (document) {
      const PdfiumText* text = pdfium_text();
      const std::uint32_t count = document->page_count();
      for (std::uint32_t i = 0; i < count; ++i) {
        PageFacts facts;
        auto page = pdf::load_pdf_page(*document, i);
        if (page) {
          facts.width_points = page->width_points();
          facts.height_points = page->height_points();
          // An odd number of quarter turns swaps the sides: 612 x 792 turned once becomes 792 x
          // 612.
          if (page->rotation_quarters() % 2 == 1)
            std::swap(facts.width_points, facts.height_points);
          if (text != nullptr) {
            // The product's calls take this lock themselves; these are ours.
            std::lock_guard lock(pdf::pdfium_mutex());
            FpdfTextPage tp = text->load(page->raw());
            if (tp != nullptr) {
              const int chars = text->count(tp);
              if (chars > 0) {
                // FPDFText_GetText writes a terminating zero after the characters, so the buffer
                // needs one unit more than the count.
                std::vector<unsigned short> units(static_cast<std::size_t>(chars) + 1);
                text->get(tp, 0, chars, units.data());
                facts.text = utf16_to_utf8(units);
                if (text->font_size != nullptr) {
                  // Entry c belongs to unit c; heading_levels_of relies on the two vectors running
                  // in step.
                  std::vector<double> sizes(static_cast<std::size_t>(chars));
                  for (int c = 0; c < chars; ++c)
                    sizes[static_cast<std::size_t>(c)] = text->font_size(tp, c);
                  facts.heading_levels = heading_levels_of(units, sizes);
                }
              }
              // Closed while the lock is still held and before `page` goes away, since the text
              // page depends on it.
              text->close(tp);
            }
          }
        }
        pages.push_back(std::move(facts));
      }
    }
  }
  std::error_code ec;
  // The error_code overload does not throw for a file that cannot be removed, so the facts already
  // read are still returned.
  std::filesystem::remove(name, ec);
  return pages;
}

// Draws a colour gradient and encodes it in memory. Both sides are clamped to 8 to 400 pixels,
// which keeps encoding quick, so the picture can be smaller than the box it is meant for: 850 x
// 366 comes out as 400 x 366.
std::string make_jpeg(int width, int height) {
  width = std::clamp(width, 8, 400);
  height = std::clamp(height, 8, 400);
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes libjpeg allocate and grow it; the caller owns the memory and
  // has to free it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The offsets keep each channel within a byte: red stays from 40 to below 220, green from 90
      // to below 210.
      row[x * 3] = static_cast<unsigned char>(40 + (x * 180) / width);
      row[x * 3 + 1] = static_cast<unsigned char>(90 + (y * 120) / height);
      row[x * 3 + 2] = 160;
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  // Must come before the copy below: it writes the end of the image and sets the final buffer
  // pointer and size.
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// Accepts exactly 32 lower-case hex digits. Upper case is refused, and so is the empty string that
// a missing header yields.
bool is_hex32(const std::string& text) {
  if (text.size() != 32)
    return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// The generator is shared by the server's worker threads and is not thread-safe, hence its own
// mutex. Values differ from run to run, so tests cannot compare them literally.
std::string random_hex(std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lock(m);
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "0123456789abcdef"[rng() % 16];
  return out;
}

// One rule of the scenario, tried against the method and the path glob. The steps apply in a fixed
// order: delay_ms, then `after`, then `hang`, then `status`.
struct Fault {
  std::string method;
  std::string path;
  // Unset means that the fault only slows the request down; the route's own handler still answers
  // it.
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;
  std::string after;  // held until a request whose path matches has arrived
  // How many requests the fault may take; 0 means no limit.
  int times = 0;
  // How many it has taken. Reloading the scenario starts it again from 0.
  int used = 0;
};

}  // namespace

// Holds the server and all that its handlers share. Methods ending in _locked expect the caller to
// hold `mutex`; it is not recursive, so they must not lock it again.
struct FakeServices::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable released;
  // A counter rather than a flag: one release frees the requests held at that moment, while those
  // that hang later wait for the next release.
  unsigned hang_generation = 0;  // release_hanging() moves it on
  bool stopping = false;
  json::Json scenario = json::Json::object();
  std::vector<Fault> faults;
  std::optional<std::filesystem::path> scenario_file;
  std::optional<std::filesystem::path> journal_file;
  std::vector<JournalEntry> journal;
  std::map<std::string, std::string> files;  // Mistral file id -> bytes
  struct Job {
    std::string pdf;
    bool uploaded = false;
    // Takes the values "created", "cancelled" and "closed". The OCR routes refuse only
    // "cancelled".
    std::string state = "created";
  };
  std::map<std::string, Job> jobs;

  // Replaces the whole scenario and rebuilds the faults in their listed order, which decides which
  // one wins. Anything but an object counts as an empty scenario.
  void load_scenario_locked(json::Json value) {
    scenario = value.is_object() ? std::move(value) : json::Json::object();
    faults.clear();
    if (scenario.contains("faults") && scenario["faults"].is_array()) {
      for (const auto& f : scenario["faults"]) {
        Fault fault;
        fault.method = f.value("method", std::string("*"));
        fault.path = f.value("path", std::string("*"));
        if (f.contains("status"))
          fault.status = f["status"].get<int>();
        std::string body = f.value("body", std::string());
        const int repeat = f.value("body_repeat", 1);
        // Lets a scenario ask for a large body briefly: "ab" with body_repeat 3 gives "ababab",
        // and 0 gives an empty body.
        for (int i = 0; i < repeat; ++i)
          fault.body += body;
        fault.content_type = f.value("content_type", std::string("application/json"));
        fault.delay_ms = f.value("delay_ms", 0);
        fault.hang = f.value("hang", false);
        fault.after = f.value("after", std::string());
        fault.times = f.value("times", 0);
        faults.push_back(std::move(fault));
      }
    }
  }

  // Called for every request, so a test in another process can change the scenario while the
  // server runs. A file that is missing or does not parse, for instance because it is half
  // written, leaves the current scenario in force.
  void reread_scenario_file_locked() {
    if (!scenario_file)
      return;
    std::ifstream in(*scenario_file, std::ios::binary);
    if (!in)
      return;
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    auto parsed = json::Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
      return;
    // Keep fault counts when the file did not change.
    if (parsed != scenario)
      load_scenario_locked(std::move(parsed));
  }

  // An empty object stands for absent options, so that each lookup in ocr_answer falls back to its
  // default.
  json::Json ocr_options() const {
    if (scenario.contains("ocr") && scenario["ocr"].is_object())
      return scenario["ocr"];
    return json::Json::object();
  }

  // Turns the request into a journal entry, appends it to the journal file if one is set, then
  // stores it in memory and wakes the waiting requests.
  void record(const httplib::Request& req) {
    JournalEntry entry;
    entry.method = req.method;
    entry.path = req.path;
    // A parameter given more than once keeps only its last value.
    for (const auto& [k, v] : req.params)
      entry.query[k] = v;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these to the headers itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      entry.headers.emplace_back(k, v);
    }
    if (req.is_multipart_form_data()) {
      json::Json parts = json::Json::array();
      for (const auto& [name, file] : req.files) {
        json::Json part = {{"name", name},
                           {"filename", file.filename},
                           {"content_type", file.content_type},
                           {"size", file.content.size()}};
        // Only parts without a filename keep their value. Uploaded files are noted by size, which
        // keeps PDF bytes out of the journal.
        if (file.filename.empty())
          part["value"] = file.content;
        parts.push_back(std::move(part));
      }
      entry.body = {{"parts", parts}};
    } else if (!req.body.empty()) {
      auto parsed = json::Json::parse(req.body, nullptr, false);
      // The content type must be exactly "application/json". With a charset appended, or with text
      // that does not parse, only the size is recorded.
      if (!parsed.is_discarded() && req.get_header_value("Content-Type") == "application/json")
        entry.body = std::move(parsed);
      else
        entry.body = {{"size", req.body.size()}};
    }
    std::lock_guard lock(mutex);
    // A test reads the journal while requests still come: each line is
    // appended in one write, so it never reads half of one.
    if (journal_file) {
      const int fd = ::open(journal_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        line_output::write_line(fd, entry.to_json().dump());
        ::close(fd);
      }
    }
    // Stored before the notify, since waiters in apply_fault search the journal when they wake.
    journal.push_back(std::move(entry));
    released.notify_all();
  }

  bool seen_locked(const std::string& glob) const {
    return std::any_of(journal.begin(), journal.end(), [&](const JournalEntry& e) {
      return fnmatch(glob.c_str(), e.path.c_str(), 0) == 0;
    });
  }

  // Applies a matching fault; true when it answered the request.
  bool apply_fault(const httplib::Request& req, httplib::Response& res) {
    // A copy, because the waits below run without holding the lock all along, and a scenario
    // change meanwhile clears `faults` and would leave a pointer dangling.
    Fault chosen;
    {
      std::lock_guard lock(mutex);
      reread_scenario_file_locked();
      Fault* match = nullptr;
      for (auto& fault : faults) {
        // With times 2, the first two matching requests get this fault; the third passes on to the
        // faults listed after it.
        if (fault.times > 0 && fault.used >= fault.times)
          continue;
        if (fault.method != "*" && fault.method != req.method)
          continue;
        if (fnmatch(fault.path.c_str(), req.path.c_str(), 0) != 0)
          continue;
        // The first match wins, so a narrow rule has to be listed before a broad one.
        match = &fault;
        break;
      }
      if (match == nullptr)
        return false;
      // Counted before any waiting, under the same lock as the search, so parallel requests cannot
      // use a fault more often than `times` allows.
      ++match->used;
      chosen = *match;
    }
    if (chosen.delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(chosen.delay_ms));
    if (!chosen.after.empty()) {
      std::unique_lock lock(mutex);
      // Returns at once if a matching request has already come. After 120 seconds the request goes
      // on regardless, so a test that never sends it still ends.
      released.wait_for(lock, std::chrono::seconds(120),
                        [&] { return seen_locked(chosen.after) || stopping; });
    }
    if (chosen.hang) {
      std::unique_lock lock(mutex);
      // Remembered on entry, so that only a release made after this point ends the wait.
      const unsigned generation = hang_generation;
      released.wait_for(lock, std::chrono::seconds(120),
                        [this, generation] { return hang_generation != generation || stopping; });
      // A released request gets an empty 200: neither the fault's status and body nor the route's
      // handler is used.
      res.status = 200;
      return true;
    }
    if (!chosen.status)
      return false;
    res.status = *chosen.status;
    res.set_content(chosen.body, chosen.content_type.c_str());
    return true;
  }

  // Answers for the requested pages only, in the order asked; an empty list gives an answer
  // without pages. An index past the end of the PDF does not fail but yields a default page.
  json::Json ocr_answer(const std::string& pdf, const std::vector<std::uint32_t>& pages,
                        bool include_images) {
    const auto facts = read_pdf(pdf);
    const json::Json options = ocr_options();
    const int images_per_page = options.value("images_per_page", 0);
    const bool data_uri = options.value("image_data_uri", true);
    std::vector<std::uint32_t> off_aspect;
    if (options.contains("off_aspect_pages"))
      off_aspect = options["off_aspect_pages"].get<std::vector<std::uint32_t>>();
    const std::string append = options.value("append_markdown", std::string());
    const std::size_t append_to = options.value("append_to_page", std::size_t{0});
    const bool headings = options.value("headings", false);
    const bool bare_angle_brackets = options.value("bare_angle_brackets", false);

    json::Json out_pages = json::Json::array();
    std::size_t answered = 0;
    for (std::uint32_t index : pages) {
      const PageFacts page = index < facts.size() ? facts[index] : PageFacts{};
      // Points are 1/72 inch and the page image is taken at 200 dpi: 612 x 792 points become 1700
      // x 2200 pixels.
      std::uint32_t width =
          static_cast<std::uint32_t>(std::lround(page.width_points / 72.0 * 200.0));
      std::uint32_t height =
          static_cast<std::uint32_t>(std::lround(page.height_points / 72.0 * 200.0));
      // Applies only when images were not asked for, so on the job API a page that is skewed from
      // /ocr comes back with its true aspect from /fallback.
      const bool skewed = !include_images && std::find(off_aspect.begin(), off_aspect.end(),
                                                       index) != off_aspect.end();
      if (skewed)
        height = width;  // a square page image: not the page's aspect
      std::string markdown = plain_text_as_markdown(
          page.text, headings ? page.heading_levels : std::vector<int>{}, bare_angle_brackets);
      // A page without text still gets recognisable content: index 0 gives "Page 1".
      if (markdown.empty())
        markdown = fmt::format("Page {}", index + 1);
      json::Json images = json::Json::array();
      // With 2 images per page, the page at index 3 holds img-6 and img-7.
      for (int k = 0; k < images_per_page; ++k) {
        // Ids run across pages, as the service numbers them.
        const std::string id =
            fmt::format("img-{}.jpeg", static_cast<int>(index) * images_per_page + k);
        const int x0 = static_cast<int>(width / 4);
        const int x1 = static_cast<int>(width * 3 / 4);
        // The height is cut into 2n + 2 bands and the images take every second one, so they never
        // touch. With height 2200 and 2 images a band is 366 pixels, and the images span 366 to
        // 732 and 1098 to 1464.
        const int band = static_cast<int>(height) / (2 * images_per_page + 2);
        const int y0 = band * (2 * k + 1);
        const int y1 = y0 + band;
        json::Json image = {{"id", id},
                            {"top_left_x", x0},
                            {"top_left_y", y0},
                            {"bottom_right_x", x1},
                            {"bottom_right_y", y1},
                            {"image_base64", nullptr}};
        if (include_images) {
          const std::string b64 = base64::encode(make_jpeg(x1 - x0, y1 - y0));
          image["image_base64"] = data_uri ? "data:image/jpeg;base64," + b64 : b64;
        }
        images.push_back(std::move(image));
        // Each reference uses the id from the images list, so that a client can match the two.
        markdown += fmt::format("\n\n![{}]({})", id, id);
      }
      // append_to counts answered pages and is not a page index: for pages 4 and 7, append_to_page
      // 1 means page 7.
      if (answered++ == append_to && !append.empty())
        markdown += "\n\n" + append;
      out_pages.push_back({{"index", index},
                           {"markdown", markdown},
                           {"images", images},
                           {"dimensions", {{"dpi", 200}, {"height", height}, {"width", width}}}});
    }
    return {{"pages", out_pages},
            {"model", "mistral-ocr-2505-fake"},
            {"document_annotation", nullptr},
            {"usage_info", {{"pages_processed", pages.size()}, {"doc_size_bytes", pdf.size()}}}};
  }

  static void json_reply(httplib::Response& res, int status, const json::Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Takes any token as long as one follows the prefix; "Bearer " alone is 7 characters and fails.
  static bool bearer_ok(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    return auth.size() > 7 && auth.rfind("Bearer ", 0) == 0;
  }

  // Registers all routes. The lambdas keep `this` and read `port` only when a request comes, so
  // this can run before the port is known.
  void install() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    // Wraps a handler in the common steps. Recording comes first, so a request that a fault holds
    // or answers is still in the journal and can satisfy another fault's `after`.
    const auto route = [this](auto&& handler) {
      return [this, handler](Req req, Res res) {
        record(req);
        if (apply_fault(req, res))
          return;
        handler(req, res);
      };
    };
    const auto unauthorized = [](Res res) {
      json_reply(res, 401, {{"message", "Unauthorized"}, {"request_id", "fake"}});
    };

    // Own-key OCR service.
    server.Get(
        "/v1/files", route([unauthorized](Req req, Res res) {
          if (!bearer_ok(req))
            return unauthorized(res);
          json_reply(res, 200, {{"data", json::Json::array()}, {"object", "list"}, {"total", 0}});
        }));
    server.Post("/v1/files", route([this, unauthorized](Req req, Res res) {
                  if (!bearer_ok(req))
                    return unauthorized(res);
                  // A missing "purpose" part reads as empty content and so fails the comparison,
                  // without a check of its own.
                  if (!req.has_file("file") || req.get_file_value("purpose").content != "ocr")
                    return json_reply(res, 422, {{"detail", "file and purpose=ocr are required"}});
                  const auto file = req.get_file_value("file");
                  const std::string id = uuid::new_v4();
                  {
                    std::lock_guard lock(mutex);
                    files[id] = file.content;
                  }
                  json_reply(res, 200,
                             {{"id", id},
                              {"object", "file"},
                              {"bytes", file.content.size()},
                              {"created_at", 1700000000},
                              {"filename", file.filename},
                              {"purpose", "ocr"},
                              {"sample_type", "ocr_input"},
                              {"source", "upload"}});
                }));
    server.Get(R"(/v1/files/([^/]+)/url)", route([this, unauthorized](Req req, Res res) {
                 if (!bearer_ok(req))
                   return unauthorized(res);
                 const std::string id = req.matches[1];
                 std::lock_guard lock(mutex);
                 if (!files.count(id))
                   return json_reply(res, 404, {{"detail", "File not found"}});
                 // The address is not meant to be fetched: /v1/ocr only reads the file id out of
                 // it. The expiry is echoed and not enforced.
                 json_reply(
                     res, 200,
                     {{"url", fmt::format("https://files.fake-ocr.invalid/signed/{}?"
                                          "expires={}&signature={}",
                                          id, req.get_param_value("expiry"), random_hex(24))}});
               }));
    server.Delete(R"(/v1/files/([^/]+))", route([this, unauthorized](Req req, Res res) {
                    if (!bearer_ok(req))
                      return unauthorized(res);
                    const std::string id = req.matches[1];
                    std::lock_guard lock(mutex);
                    if (files.erase(id) == 0)
                      return json_reply(res, 404, {{"detail", "File not found"}});
                    json_reply(res, 200, {{"id", id}, {"object", "file"}, {"deleted", true}});
                  }));
    server.Post(
        "/v1/ocr", route([this, unauthorized](Req req, Res res) {
          if (!bearer_ok(req))
            return unauthorized(res);
          auto body = json::Json::parse(req.body, nullptr, false);
          if (body.is_discarded() || !body.is_object())
            return json_reply(res, 422, {{"detail", "invalid JSON"}});
          // Unknown keys are refused, so a misspelt or extra field in a client's request shows up
          // as a 422 instead of passing unnoticed.
          static const std::vector<std::string> known = {
              "model",       "document",       "pages",          "include_image_base64",
              "image_limit", "image_min_size", "extract_header", "extract_footer",
              "id"};
          for (const auto& [key, value] : body.items())
            if (std::find(known.begin(), known.end(), key) == known.end())
              return json_reply(res, 422, {{"detail", "Extra inputs are not permitted: " + key}});
          const std::string url =
              body.contains("document") ? body["document"].value("document_url", "") : "";
          const auto at = url.find("/signed/");
          std::string id;
          // "/signed/" has 8 characters: in "/signed/abc?e=1" the "?" is at 11, and 11 - 0 - 8 = 3
          // characters give "abc". Without a "?" the count is huge and substr stops at the end. A
          // URL without the marker leaves the id empty and leads to the 400 below.
          if (at != std::string::npos)
            id = url.substr(at + 8, url.find('?', at) - at - 8);
          std::string pdf;
          {
            // The bytes are copied under the lock and the PDF is read after it is released, so a
            // slow OCR answer does not block other requests.
            std::lock_guard lock(mutex);
            auto it = files.find(id);
            if (it == files.end())
              return json_reply(res, 400, {{"detail", "document could not be fetched"}});
            pdf = it->second;
          }
          std::vector<std::uint32_t> pages;
          if (body.contains("pages") && body["pages"].is_array())
            pages = body["pages"].get<std::vector<std::uint32_t>>();
          json_reply(res, 200, ocr_answer(pdf, pages, body.value("include_image_base64", false)));
        }));

    // The vendor's job API and the object store.
    const auto device_ok = [](Req req) { return is_hex32(req.get_header_value("X-Device-ID")); };
    // Creates a job with nothing uploaded and sends the client to the PUT route of this same
    // server, which takes the place of the object store.
    server.Post("/api/jobs", route([this, device_ok](Req req, Res res) {
                  if (!device_ok(req))
                    return json_reply(res, 401, {{"success", false}, {"error", "Unknown device"}});
                  const std::string job = uuid::new_v4();
                  {
                    std::lock_guard lock(mutex);
                    jobs[job] = Job{};
                  }
                  json_reply(res, 200,
                             {{"success", true},
                              {"data",
                               {{"job_id", job},
                                {"upload_url", fmt::format("http://127.0.0.1:{}/r2/upload/{}?X-Amz-"
                                                           "Expires=900&X-Amz-Signature={}",
                                                           port, job, random_hex(64))},
                                {"r2_key", "uploads/" + job + ".pdf"}}}});
                }));
    // Needs no device id, only a known job and a signature parameter, whose value is not compared.
    // A refusal is XML, in the style of an object store, not JSON like the other routes.
    server.Put(R"(/r2/upload/([^/]+))", route([this](Req req, Res res) {
                 const std::string job = req.matches[1];
                 std::lock_guard lock(mutex);
                 auto it = jobs.find(job);
                 if (it == jobs.end() || !req.has_param("X-Amz-Signature")) {
                   res.status = 403;
                   res.set_content(
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</"
                       "Code><Message>Access Denied</Message></Error>",
                       "application/xml");
                   return;
                 }
                 it->second.pdf = req.body;
                 // A flag of its own, so that an empty upload still differs from none.
                 it->second.uploaded = true;
                 res.status = 200;
               }));
    // Builds both OCR routes of a job. `fallback` becomes include_images, so /ocr returns null
    // image data and /fallback returns the pictures.
    const auto job_ocr = [this, device_ok](bool fallback) {
      return [this, device_ok, fallback](Req req, Res res) {
        if (!device_ok(req))
          return json_reply(res, 401, {{"success", false}, {"error", "Unknown device"}});
        const std::string job = req.matches[1];
        auto body = json::Json::parse(req.body, nullptr, false);
        std::string pdf;
        {
          std::lock_guard lock(mutex);
          auto it = jobs.find(job);
          if (it == jobs.end())
            return json_reply(res, 404, {{"success", false}, {"error", "Job not found"}});
          if (!it->second.uploaded)
            return json_reply(res, 409, {{"success", false}, {"error", "PDF not uploaded"}});
          if (it->second.state == "cancelled")
            return json_reply(res, 409, {{"success", false}, {"error", "Job cancelled"}});
          pdf = it->second.pdf;
        }
        std::vector<std::uint32_t> pages;
        // A body that does not parse is treated like one without pages and gives an answer with no
        // pages.
        if (!body.is_discarded() && body.contains("pages") && body["pages"].is_array())
          pages = body["pages"].get<std::vector<std::uint32_t>>();
        json_reply(res, 200, ocr_answer(pdf, pages, fallback));
      };
    };
    server.Post(R"(/api/jobs/([^/]+)/ocr)", route(job_ocr(false)));
    server.Post(R"(/api/jobs/([^/]+)/fallback)", route(job_ocr(true)));
    // Builds the routes that end a job. The new state is set whatever the old one was, so
    // repeating a call succeeds again.
    const auto job_state = [this, device_ok](std::string state) {
      return [this, device_ok, state](Req req, Res res) {
        if (!device_ok(req))
          return json_reply(res, 401, {{"success", false}, {"error", "Unknown device"}});
        const std::string job = req.matches[1];
        std::lock_guard lock(mutex);
        auto it = jobs.find(job);
        if (it == jobs.end())
          return json_reply(res, 404, {{"success", false}, {"error", "Job not found"}});
        it->second.state = state;
        json_reply(res, 200, {{"success", true}, {"data", nullptr}});
      };
    };
    server.Post(R"(/api/jobs/([^/]+)/cancel)", route(job_state("cancelled")));
    server.Post(R"(/api/jobs/([^/]+)/complete)", route(job_state("closed")));
    // Asks for no device id and ignores the body; a test finds what was sent in the journal.
    server.Post("/api/pdf/error-log", route([](Req, Res res) {
                  json_reply(res, 200, {{"success", true}});
                }));
  }
};

// The order matters: routes are installed before the server listens, so no request finds one
// missing, and the port is stored before the thread starts, since handlers read it. A failed bind
// throws while there is no thread to join yet.
FakeServices::FakeServices() : impl_(std::make_unique<Impl>()) {
  // 1 << 34 bytes is 16 GiB, so httplib does not turn away large PDFs.
  impl_->server.set_payload_max_length(1ull << 34);
  impl_->install();
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0)
    throw std::runtime_error("fake services cannot bind");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits up to 500 x 2 ms, about a second, for the server to run, so that tests can connect at
  // once and the destructor stops a running server.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Held requests have to be let go first: stop() does not wake them, and the join could otherwise
// wait for their 120-second limit.
FakeServices::~FakeServices() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a handler that has just checked its condition and is about to sleep
    // cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

int FakeServices::port() const {
  return impl_->port;
}

std::string FakeServices::root() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

// Also resets the faults' use counts, even when the same scenario is set again.
void FakeServices::set_scenario(json::Json scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->load_scenario_locked(std::move(scenario));
}

// Nothing is read here; the next request does that. From then on the file's content replaces
// whatever set_scenario installed.
void FakeServices::set_scenario_file(std::filesystem::path file) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenario_file = std::move(file);
}

// Lines are appended to what the file already holds, and the journal in memory is still kept.
void FakeServices::set_journal_file(std::filesystem::path file) {
  std::lock_guard lock(impl_->mutex);
  impl_->journal_file = std::move(file);
}

// Returns a copy, so a test can walk through it while new requests arrive.
std::vector<JournalEntry> FakeServices::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

// Clears what was recorded and uploaded, and the faults. The scenario and journal files stay set,
// so the next request loads the scenario file again, and lines already in the journal file remain.
void FakeServices::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
  impl_->files.clear();
  impl_->jobs.clear();
  impl_->load_scenario_locked(json::Json::object());
}

// Frees the requests that are hanging now. Those waiting for an `after` path wake too, find their
// condition unmet and go on waiting.
void FakeServices::release_hanging() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->hang_generation;
  }
  impl_->released.notify_all();
}

// Counts uploads to /v1/files that have not been deleted, so a test can check that a client cleans
// up. PDFs of jobs are kept elsewhere and do not count.
std::size_t FakeServices::stored_file_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files.size();
}

// Header names are compared without regard to case, and the first match wins. An absent header and
// an empty one both give an empty string; has_header tells them apart.
std::string JournalEntry::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0)
      return v;
  return {};
}

bool JournalEntry::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0)
      return true;
  return false;
}

// Headers are written as an array of pairs, because an object would lose repeated names and their
// order.
json::Json JournalEntry::to_json() const {
  json::Json h = json::Json::array();
  for (const auto& [k, v] : headers)
    h.push_back({k, v});
  return {{"method", method}, {"path", path}, {"query", query}, {"headers", h}, {"body", body}};
}

// Gives lines such as "GET /v1/files" in the order of the entries, without the query, so a test
// can compare a whole sequence of calls at once.
std::vector<std::string> request_lines(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries)
    lines.push_back(e.method + " " + e.path);
  return lines;
}

}  // namespace nimbrel::testing
