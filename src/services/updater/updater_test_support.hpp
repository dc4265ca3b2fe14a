#pragma once
// Tests only: minisign keys and signatures made by the real minisign tool,
// and tarballs written entry by entry (so a test can put in what tar itself
// would refuse: absolute names, "..", links).

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "infrastructure/base64.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::updater {

struct MinisignKey {
  std::filesystem::path secret_key;
  std::string public_key_base64;
};

inline int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `minisign -G -W`: a key without a password, at `stem`.key and `stem`.pub.
inline MinisignKey make_minisign_key(const std::filesystem::path& stem) {
  const auto secret = stem.string() + ".key";
  const auto pub = stem.string() + ".pub";
  EXPECT_EQ(run_shell("minisign -G -W -f -s '" + secret + "' -p '" + pub + "' >/dev/null 2>&1"), 0);
  return {secret, base64::encode(testing::read_file(pub))};
}

// `minisign -S` (`-l` for the legacy algorithm): the base64 of the .minisig file.
inline std::string sign_with_minisign(const MinisignKey& key, const std::filesystem::path& file,
                                      bool legacy = false) {
  const auto sig = file.string() + ".minisig";
  EXPECT_EQ(run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      key.secret_key.string() + "' -m '" + file.string() + "' -x '" + sig +
                      "' -t 'nimbrel test' >/dev/null 2>&1"),
            0);
  return base64::encode(testing::read_file(sig));
}

struct TarEntry {
  enum Kind { file, folder, symlink, hardlink, fifo };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  unsigned mode = 0644;
  Kind kind = file;
};

inline void write_tarball(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::file && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A good package: the executable (a script recording its start) and PDFium.
inline std::vector<TarEntry> good_package_entries() {
  return {
      {"nimbrel", "#!/bin/sh\necho started \"$0\" >> \"$HOME/started\"\n", 0755},
      {"resources", "", 0755, TarEntry::folder},
      {"resources/libpdfium.so", std::string(4096, 'p'), 0644},
  };
}

}  // namespace nimbrel::updater
