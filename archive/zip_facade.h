// The archive facade: dravo_zip and its forms create and extract ZIP
// archives for the rest of the system, over the ZIP engine of archive/zip/.
// Creation stores each listed file under its name without directory part,
// Deflate level 9, always into a new archive (an existing file of that name
// is deleted first; a failed creation leaves none). Extraction overwrites
// existing files and goes into the current directory or into the one
// directory the list names. The facade prints nothing itself; the engine
// reports failures and skipped entries on standard error. Not re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip/zip_engine.h"

// For creation: the files to store. For extraction: absent, or exactly one
// entry, the destination directory.
using ARCHIVE_FILE_LIST = std::vector<std::string>;

// Operation codes; every value other than ZIP_CREATE means extraction.
constexpr int ZIP_EXTRACT = 0;
constexpr int ZIP_CREATE = 1;

// The archive to extract does not exist.
constexpr int ZIP_RC_NO_ARCHIVE = 2;

// 0 on success; ZIP_RC_NO_ARCHIVE; ZIP_RC_NOTHING_TO_DO when creation finds
// no regular file to store; RC_INVALID_PARAM for a path longer than
// PATH_BUFFER_SIZE - 1 bytes or an extraction list of two or more entries;
// RC_NULL_POINTER for a null archive; else the engine's negative code.
[[nodiscard]] int dravo_zip(int mode, const std::string& archive, const ARCHIVE_FILE_LIST* files);
// As above with a one-entry list made from file (null: no list).
[[nodiscard]] int dravo_zip(int mode, const char* archive, const char* file);
[[nodiscard]] int dravo_zip(int mode, const std::string& archive, const std::string& file);

// Creation under options (ZIP_CREATE_OPTIONS in zip_engine.h: threads,
// memory, and a stop the caller may ask for). Results as for dravo_zip with
// ZIP_CREATE, and RC_ABORTED_ON_EXIT when the caller stopped it.
[[nodiscard]] int dravo_zip_create(const std::string& archive, const ARCHIVE_FILE_LIST& files,
                                   const ZIP_CREATE_OPTIONS& options);

// Extraction into dest ("": the current directory) under rules: a bound
// on what the entries made cost on disk, on the number of entries, names
// the destination keeps, and a stop the caller may ask for (EXTRACT_RULES
// in zip_engine.h). Results as for dravo_zip, RC_FILE_TOO_BIG when the
// bound stopped it and RC_ABORTED_ON_EXIT when the caller did; bytes, when
// given, receives the cost of what was made.
[[nodiscard]] int dravo_zip_extract(const std::string& archive, const std::string& dest,
                                    const EXTRACT_RULES& rules, uint64_t* bytes = nullptr);

// Reads the member named exactly member out of archive into contents, with
// every byte it holds (NULs included). Non-zero when the member was
// extracted; 0 when the archive or member is missing, damaged, encrypted or
// larger than ZIP_MEMBER_MAX_SIZE, and contents is then unchanged.
[[nodiscard]] int zip_extract_to_string(const char* archive, const char* member,
                                        std::string& contents);
