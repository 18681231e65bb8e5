// Creation side of the ZIP engine: the pieces that store one entry, shared
// by the single-threaded path and the parallel one, so that both write the
// same bytes for the same file.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip/zip_engine.h"

// Files this large get the 64-bit size fields from the start; the margin
// leaves room for Deflate's growth on data that does not compress.
constexpr uint64_t ZIP64_FROM_SIZE = 0xF0000000u;

// The pieces in which a file is read and handed to Deflate.
constexpr size_t READ_CHUNK = 256 * 1024;

// Deflate as every entry is made: level 9, raw stream, default memory.
constexpr int ENTRY_LEVEL = 9;

struct SOURCE {
    std::string path;
    std::string name;       // stored name: path without its directory part
    uint64_t planned_size;  // when the list was checked
};

// Opens the entry of source in zf with the header its status st gives:
// Deflate, or stored for an empty file. With raw set the caller writes the
// stream already compressed, closes with zipCloseFileInZipRaw64 and says
// whether Deflate found the data to be text (the library marks that itself
// in the directory when it compresses). ZIP_OK or the library's error.
int open_entry(zipFile zf, const SOURCE& source, const struct stat& st, bool raw,
               bool text = false);

// Whether the entry of a file of st's size gets the 64-bit size fields.
inline bool entry_is_zip64(const struct stat& st) {
    return static_cast<uint64_t>(st.st_size) >= ZIP64_FROM_SIZE;
}

// Whether the caller of the creation lets it go on (keep_going of options).
bool creation_goes_on(const ZIP_CREATE_OPTIONS& options);

// Stores one file, reading and compressing it piece by piece (buf holds a
// piece), asking options' keep_going before each. added is false when the
// file turned out not to be a regular file or the archive itself when
// opened, and on failure. 0 or RC_*, after a message naming the file;
// RC_ABORTED_ON_EXIT without one, and RC_FWRITE of a write into the
// archive that failed without one too (the creation names the archive).
int add_file(zipFile zf, const SOURCE& source, const struct stat& archive_st,
             std::vector<unsigned char>& buf, const ZIP_CREATE_OPTIONS& options, bool& added);

// add_file for each of sources in order, up to the first that fails;
// stored counts the entries added.
int add_files_in_turn(zipFile zf, const std::vector<SOURCE>& sources, const struct stat& archive_st,
                      const ZIP_CREATE_OPTIONS& options, size_t& stored);

// The threads packing should use: requested when above 0 (at most 8),
// otherwise the online CPUs this process may run on, at most 8.
int packing_threads(int requested);

// Stores sources in the archive zf writes at archive, in order, as add_file
// would one after another, with up to threads entries compressed at once
// (see ZIP_CREATE_OPTIONS). Stops at the first entry that fails, in list
// order, and returns its result after its message, as add_file's; stored
// counts the entries added.
int add_files_in_parallel(zipFile zf, const char* archive, const std::vector<SOURCE>& sources,
                          const struct stat& archive_st, const ZIP_CREATE_OPTIONS& options,
                          int threads, size_t& stored);
