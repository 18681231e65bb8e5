// The ZIP engine behind the archive facade (zip_facade.h): creation and
// extraction of whole archives, and reading one member into memory, over
// the ZIP library and zlib. Results are 0, ZIP_RC_NOTHING_TO_DO, or a
// negative RC_* code; the engine prints a line on standard error for every
// failure or skipped entry except "nothing to do". Not re-entrant: calls
// must not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Creation found nothing to store (no list, or only directories and other
// non-regular files).
constexpr int ZIP_RC_NOTHING_TO_DO = 12;

// Members read into memory larger than this are refused (RC_FILE_TOO_BIG).
constexpr uint64_t ZIP_MEMBER_MAX_SIZE = 64u << 20;

// How creation spreads its work over threads. The archive is the same byte
// for byte whatever these are.
struct ZIP_CREATE_OPTIONS {
    // Entries compressed at once: 0 for the online CPUs this process may run
    // on, at most 8; 1 for one entry after another in the calling thread.
    int threads = 0;
    // A compressed entry waits for its turn in memory up to this size; one
    // that grows larger waits in an unlinked temporary file beside the
    // archive instead.
    uint64_t memory_per_entry = 1u << 20;
    // Memory for all the entries being compressed or waiting in memory.
    uint64_t memory_in_all = 32u << 20;
    // Asked in the calling thread between pieces of the files' data, and
    // every 0.1 s while it waits for them: false stops the creation, no
    // archive is left and the result is RC_ABORTED_ON_EXIT. Null: it goes
    // on.
    std::function<bool()> keep_going;
};

// Writes a new archive at archive holding the regular files of files, in
// order, each under its name without directory part, Deflate level 9 (empty
// files stored). Directories, other non-regular files and links that lead
// to no file (dangling, or a loop) are left out with a line each on
// standard error, and so is the archive itself, silently; a path listed
// twice is stored once. A file that cannot be opened or read, or two
// different files with the same stored name, fail the whole creation: on
// any failure no archive is left at archive. With more than one file and
// more than one thread, independent entries are compressed in parallel and
// written in list order.
[[nodiscard]] int zip_engine_create(const char* archive, const std::vector<std::string>& files,
                                    const ZIP_CREATE_OPTIONS& options = ZIP_CREATE_OPTIONS());

constexpr uint64_t EXTRACT_NO_BOUND = UINT64_MAX;

// An archive of more entries is refused: each costs the disk a block at
// least, and the time to make it, whatever its data.
constexpr uint64_t ZIP_EXTRACT_MAX_ENTRIES = 100000;

// The disk's allocation unit as extraction counts it.
constexpr uint64_t EXTRACT_BLOCK_SIZE = 4096;

// What one file, directory or link made by extraction costs on disk, as the
// bound counts it: its data bytes rounded up to whole blocks, at least one
// block (a directory, a link and an empty file take one too), plus the
// length of its name.
uint64_t extract_entry_cost(uint64_t data_bytes, size_t name_length);

// What an extraction must respect besides its destination.
struct EXTRACT_RULES {
    // What the files, directories and links made may cost on disk together
    // (extract_entry_cost of each).
    uint64_t max_bytes = EXTRACT_NO_BOUND;
    // Entries the archive may hold.
    uint64_t max_entries = ZIP_EXTRACT_MAX_ENTRIES;
    // Asked between entries and between pieces of an entry's data, about
    // as often as it may take to answer: false stops the extraction. Null:
    // it goes on.
    std::function<bool()> keep_going;
    // Names at the top of the destination that belong to someone else:
    // nothing is created, replaced or written below such a name, whatever
    // way the entry's path leads there, and no link is made that leads to
    // one. Null: no name is kept.
    std::function<bool(const std::string& name)> reserved;
    // Told the printable name of each entry skipped for a kept name ("name
    // -> target" for a link); such an entry is not a failure. Null: a line
    // on standard error.
    std::function<void(const std::string& entry)> on_reserved;
};

// Extracts every member of archive below dest (null or "": the current
// directory; created when missing), overwriting existing files. Entry names
// lose leading "/" and "../" parts (with a warning) and take "\" for "/"
// (one warning per archive). Entries that would land outside dest,
// lexically or through a symbolic link, entries whose names hold control
// characters, symbolic links whose target, resolved from the link's own
// directory, is absolute or leaves dest, and encrypted or unsupported
// entries are skipped with a message and make the result RC_BAD_FILENAME or
// RC_IO, the others still being extracted. A damaged archive, one whose
// entries share stored data (a ZIP bomb), or one of more than
// rules.max_entries entries gives RC_IO before anything is written; a
// member whose data is damaged is removed again. When what it makes would
// cost more than rules.max_bytes, extraction stops, every file, link and
// directory it made is removed, and the result is RC_FILE_TOO_BIG; when
// rules.keep_going says no, the same with RC_ABORTED_ON_EXIT. bytes, when
// given, receives the cost of what was made.
[[nodiscard]] int zip_engine_extract(const char* archive, const char* dest,
                                     const EXTRACT_RULES& rules = EXTRACT_RULES(),
                                     uint64_t* bytes = nullptr);

// Reads the member named exactly member into contents, all its bytes: 0,
// RC_FOPEN, RC_NOT_FOUND, RC_FILE_TOO_BIG or RC_IO. contents is only
// changed on success.
[[nodiscard]] int zip_engine_read_member(const char* archive, const char* member,
                                         std::string& contents);
