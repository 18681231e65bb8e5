// Reading side of the ZIP engine: an archive open for reading, a walk over
// its central directory that refuses directories whose entry count is too
// small, and streaming of one entry's data with its length and checksum
// checked. Failures are printed on standard error with the archive's name.
#pragma once

#include <minizip/unzip.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive/zip/zip_entry_name.h"
#include "archive/zip/zip_io.h"

// One entry of the central directory, as the walk hands it on; valid during
// the visit only.
struct ZIP_ENTRY {
    unz_file_info64 info;
    const char* name;  // info.size_filename bytes, not to be trusted
    const unsigned char* extra;
    std::string shown;  // name fit for messages

    bool from_unix() const { return (info.version >> 8) == 3; }
    unsigned mode() const { return static_cast<unsigned>(info.external_fa >> 16); }

    // The exact time of an extended timestamp field when there is one,
    // else the DOS date read as local time.
    time_t mtime() const;

    // 0 when the data can be read (stored or Deflate, not encrypted), else
    // RC_IO after a message.
    [[nodiscard]] int check_readable(const char* archive) const;
};

class ZIP_READER {
  public:
    explicit ZIP_READER(const char* path);
    ~ZIP_READER();
    ZIP_READER(const ZIP_READER&) = delete;
    ZIP_READER& operator=(const ZIP_READER&) = delete;

    // 0, RC_FOPEN (cannot be opened) or RC_IO (not a ZIP archive). An
    // archive of no entries opens, and its walk visits nothing.
    [[nodiscard]] int open();

    // Calls visit for each entry in directory order while it returns true.
    // 0 when the directory was read to its end or visit stopped; RC_IO when
    // it is damaged or holds more entries than its end record says (a count
    // that wrapped at 65535 must not hide entries).
    [[nodiscard]] int walk(const std::function<bool(const ZIP_ENTRY&)>& visit);

    // Streams the data of the entry being visited to sink, which returns
    // false to stop; buf holds the inflated pieces, stored data is handed on
    // as it lies in the archive. 0; RC_IO for data it cannot read (see
    // check_readable), damaged data, a length or checksum that does not
    // match the directory, each after a message; sink_failure when the sink
    // stopped.
    [[nodiscard]] int read_data(const ZIP_ENTRY& e, std::vector<char>& buf, int sink_failure,
                                const std::function<bool(const char*, size_t)>& sink);

    // Where the stored data of the entry being visited begins in the file,
    // past its local header: false when that header cannot be read.
    [[nodiscard]] bool data_start(uint64_t& at);

    const char* path() const { return archive; }

  private:
    int damaged();
    int miscounted();

    // Inflates the compressed bytes of an entry starting at at into buf for
    // sink: RC_IO, sink_failure, or 0 with what it made in total and crc.
    [[nodiscard]] int inflate_data(const ZIP_ENTRY& e, uint64_t at, std::vector<char>& buf,
                                   int sink_failure,
                                   const std::function<bool(const char*, size_t)>& sink,
                                   uint64_t& total, uint32_t& crc);

    const char* archive;
    ZIP_IO io;
    unzFile uf = nullptr;
    z_stream inflater;
    bool inflater_ready = false;  // inflater initialised, to be reset for the next entry
    bool no_entries = false;      // an archive of no entries, open without the library
    std::vector<char> name;
    std::vector<char> extra;
};
