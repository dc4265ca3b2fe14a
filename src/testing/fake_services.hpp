#pragma once
// Tests only: a loopback stand-in for every outside service of a conversion,
// on a free port of 127.0.0.1. It speaks the own-key OCR API (/v1/files
// upload, list, signed URL and delete; /v1/ocr), the vendor's job API
// (/api/jobs, /api/jobs/{id}/ocr|fallback|cancel|complete), the presigned PUT
// target (/r2/upload/{id}) and the error-log endpoint (/api/pdf/error-log).
//
// By default every request succeeds: OCR pages carry the text of the PDF that
// was uploaded (read with PDFium) and dimensions at 200 dpi that match each
// page's size. A scenario (JSON, see Scenario) injects faults per path and
// shapes the OCR answers; every request is kept in a journal.
//
// In a test: `FakeServices fake; fake.set_scenario(...); ... fake.journal()`.
// As a program (built with the tests, build/src/testing/nimbrel-fake-services):
//   nimbrel-fake-services [--scenario FILE] [--journal FILE] [--port-file FILE]
// prints its root (http://127.0.0.1:PORT) on standard output, appends one JSON
// line per request to the journal file, rereads the scenario file before each
// request, and runs until it is terminated or standard input closes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/json_records.hpp"

namespace nimbrel::testing {

// One request as the fake saw it. `body` is the parsed JSON body, or for a
// multipart upload {"parts":[{"name","filename","content_type","size"[,"value"]}]},
// or {"size":N} for other bytes. Headers keep their names as sent.
struct JournalEntry {
  std::string method;
  std::string path;
  json::Json query = json::Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  json::Json body;

  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  json::Json to_json() const;
};

// Scenario keys (all optional):
//   "faults": [{"method": "POST", "path": "/v1/ocr" (fnmatch glob),
//               "status": 500, "body": "...", "body_repeat": 1,
//               "content_type": "application/json", "delay_ms": 0,
//               "hang": false, "after": "/api/pdf/error-log" (fnmatch glob),
//               "times": 0 (0: every match)}]
//     A fault with a status answers in place of the service; one with only a
//     delay answers normally afterwards; a hang holds the request open until
//     the fake stops or release_hanging() is called; "after" holds it until a
//     request to a matching path has arrived (one that came earlier counts).
//   "ocr": {"images_per_page": 0, "off_aspect_pages": [0-based indexes],
//           "append_markdown": "text added to the first page",
//           "append_to_page": 0 (the answer's page, counted from 0, that takes it),
//           "image_data_uri": true (false: bare base64),
//           "headings": false (true: lines in a larger type become "#" headings),
//           "bare_angle_brackets": false (true: "<" and ">" as printed, as the
//           service gives a manual's massif.out.<pid>)}
class FakeServices {
 public:
  FakeServices();
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  int port() const;
  std::string root() const;  // http://127.0.0.1:PORT

  // Replaces the scenario and forgets earlier fault counts.
  void set_scenario(json::Json scenario);
  // Reread before every request when set (the program's --scenario).
  void set_scenario_file(std::filesystem::path file);
  // One JSON line per request is appended there.
  void set_journal_file(std::filesystem::path file);

  std::vector<JournalEntry> journal() const;
  // Forgets the journal, uploaded files, jobs and the scenario.
  void reset();
  // Lets every hanging request go (they answer 200 with an empty body).
  void release_hanging();

  // Files uploaded to /v1/files that are not deleted, and jobs by state.
  std::size_t stored_file_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A page's text as the fake OCR writes it in a page's markdown: the text's
// lines as lines of one paragraph, an empty line ending a paragraph, and the
// characters markdown or HTML would read as syntax escaped; a line whose
// entry in `heading_levels` is 1 to 3 becomes a heading of that level.
// With `bare_angle_brackets`, "<" and ">" stand as printed.
std::string plain_text_as_markdown(const std::string& text,
                                   const std::vector<int>& heading_levels = {},
                                   bool bare_angle_brackets = false);

// The request lines of `entries`, e.g. "POST /v1/files", in order.
std::vector<std::string> request_lines(const std::vector<JournalEntry>& entries);

}  // namespace nimbrel::testing
