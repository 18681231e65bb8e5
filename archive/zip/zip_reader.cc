// Reading an archive: opening it, walking its central directory, each
// entry's fields, and telling a damaged archive from an empty one.
#include "archive/zip/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/zip/zip_crc.h"
#include "fs/read_file.h"
#include "xml/base/error_codes.h"

namespace {

constexpr size_t FIELD_BUFFER = 65536;  // room for any 16-bit length plus NUL
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr uint64_t CENTRAL_HEADER_SIZE = 46;
constexpr unsigned EXTENDED_TIMESTAMP = 0x5455;

uint32_t get32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const unsigned char* p) {
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// The data of the first field with this id in an entry's n bytes of extra
// fields, its length in len; null when there is none before the fields end
// or one of them runs past the end.
const unsigned char* find_extra_field(const unsigned char* extra, size_t n, unsigned id,
                                      size_t& len) {
    size_t i = 0;
    while (i + 4 <= n) {
        unsigned field_id = extra[i] | (extra[i + 1] << 8);
        len = extra[i + 2] | (extra[i + 3] << 8);
        if (i + 4 + len > n) return nullptr;
        if (field_id == id) return extra + i + 4;
        i += 4 + len;
    }
    return nullptr;
}

constexpr uint32_t MAX32 = 0xFFFFFFFFu;

constexpr uint32_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr size_t END_RECORD_SIZE = 22;

// Whether the file is an end record alone, with its comment: an archive of
// no entries, which the zip library refuses because it takes an end record
// at offset 0 for none found.
bool holds_no_entries(const char* path) {
    FILE* f = fopen_regular_file(path);
    if (!f) return false;
    // One byte more than the largest such file, so that a larger one shows.
    std::vector<unsigned char> data(END_RECORD_SIZE + 65535 + 1);
    size_t n = fread(data.data(), 1, data.size(), f);
    fclose(f);
    const unsigned char* buf = data.data();
    if (n < END_RECORD_SIZE || n == data.size() || get32(buf) != END_RECORD_SIGNATURE) return false;
    // Disk numbers, both entry counts, directory size and offset all 0.
    for (size_t i = 4; i < 20; i++) {
        if (buf[i] != 0) return false;
    }
    size_t comment = buf[20] | (buf[21] << 8);
    return END_RECORD_SIZE + comment == n;
}
constexpr unsigned ZIP64_EXTRA = 0x0001;

// Takes the sizes the central header leaves at 0xFFFFFFFF from the entry's
// ZIP64 field, where the library may not have: the field holds, in order,
// the uncompressed and the compressed size, each only when its header field
// is 0xFFFFFFFF. raw is the central header as stored.
void apply_zip64_sizes(unz_file_info64& info, const unsigned char* raw,
                       const unsigned char* extra) {
    uint64_t header_csize = get32(raw + 20), header_usize = get32(raw + 24);
    if (header_csize != MAX32 && header_usize != MAX32) return;
    size_t len = 0;
    const unsigned char* d = find_extra_field(extra, info.size_file_extra, ZIP64_EXTRA, len);
    if (!d) return;
    size_t at = 0;
    if (header_usize == MAX32 && at + 8 <= len) {
        info.uncompressed_size = get64(d + at);
        at += 8;
    }
    if (header_csize == MAX32 && at + 8 <= len) info.compressed_size = get64(d + at);
}

}  // namespace

time_t ZIP_ENTRY::mtime() const {
    size_t len = 0;
    const unsigned char* d = find_extra_field(extra, info.size_file_extra, EXTENDED_TIMESTAMP, len);
    if (d && len >= 5 && (d[0] & 1)) {
        return static_cast<time_t>(static_cast<int32_t>(get32(d + 1)));
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
    tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int ZIP_ENTRY::check_readable(const char* archive) const {
    if (info.flag & 1) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: it is encrypted\n", archive, shown.c_str());
        return RC_IO;
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: compression method %lu is not supported\n",
                archive, shown.c_str(), static_cast<unsigned long>(info.compression_method));
        return RC_IO;
    }
    return 0;
}

ZIP_READER::ZIP_READER(const char* path) : archive(path), name(FIELD_BUFFER), extra(FIELD_BUFFER) {}

ZIP_READER::~ZIP_READER() {
    if (inflater_ready) inflateEnd(&inflater);
    if (uf) unzClose(uf);
}

int ZIP_READER::open() {
    uf = unzOpen2_64(archive, &io.funcs);
    if (uf) return 0;
    if (io.open_failed) {
        if (!io.refused.empty()) {
            fprintf(stderr, "dravo_zip: %s\n", io.refused.c_str());
        } else {
            fprintf(stderr, "dravo_zip: cannot open %s: %s\n", archive, strerror(errno));
        }
        return RC_FOPEN;
    }
    if (holds_no_entries(archive)) {
        no_entries = true;
        return 0;
    }
    fprintf(stderr, "dravo_zip: %s is not a ZIP archive or is damaged\n", archive);
    return RC_IO;
}

int ZIP_READER::walk(const std::function<bool(const ZIP_ENTRY&)>& visit) {
    if (no_entries) return 0;
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(uf, &gi) != UNZ_OK) return damaged();
    int r = unzGoToFirstFile(uf);
    if (gi.number_entry == 0) return r == UNZ_OK ? miscounted() : 0;
    uint64_t end_of_last = 0;
    while (r == UNZ_OK) {
        ZIP_ENTRY e;
        if (unzGetCurrentFileInfo64(uf, &e.info, name.data(), FIELD_BUFFER, extra.data(),
                                    FIELD_BUFFER, nullptr, 0) != UNZ_OK) {
            return damaged();
        }
        uint64_t at = unzGetOffset64(uf);
        end_of_last = at + CENTRAL_HEADER_SIZE + e.info.size_filename + e.info.size_file_extra +
                      e.info.size_file_comment;
        e.name = name.data();
        e.extra = reinterpret_cast<const unsigned char*>(extra.data());
        unsigned char raw[CENTRAL_HEADER_SIZE];
        if (!io.read_at(at, raw, sizeof raw) || get32(raw) != CENTRAL_HEADER_SIGNATURE) {
            return damaged();
        }
        apply_zip64_sizes(e.info, raw, e.extra);
        e.shown = printable_name(e.name, e.info.size_filename);
        if (!visit(e)) return 0;
        r = unzGoToNextFile(uf);
    }
    if (r != UNZ_END_OF_LIST_OF_FILE) return damaged();
    unsigned char sig[4];
    if (io.read_at(end_of_last, sig, sizeof sig) && get32(sig) == CENTRAL_HEADER_SIGNATURE) {
        return miscounted();
    }
    return 0;
}

int ZIP_READER::read_data(const ZIP_ENTRY& e, std::vector<char>& buf, int sink_failure,
                          const std::function<bool(const char*, size_t)>& sink) {
    int r = e.check_readable(archive);
    if (r != 0) return r;
    uint64_t at = 0;
    if (!data_start(at)) {
        fprintf(stderr, "dravo_zip: %s: the entry %s is damaged\n", archive, e.shown.c_str());
        return RC_IO;
    }
    uint64_t total = 0;
    uint32_t crc = 0;
    int result = 0;
    if (e.info.compression_method == Z_DEFLATED) {
        result = inflate_data(e, at, buf, sink_failure, sink, total, crc);
    } else {
        // Stored: the bytes are the data, as far as the entry's size.
        const uint64_t size = std::min(e.info.compressed_size, e.info.uncompressed_size);
        while (total < size) {
            size_t n = 0;
            const unsigned char* p = io.view(at + total, size - total, n, size > ZIP_IO_WINDOW);
            if (!p) {
                result = RC_IO;
                break;
            }
            total += n;
            crc = zip_crc32(crc, p, n);
            if (!sink(reinterpret_cast<const char*>(p), n)) {
                result = sink_failure;
                break;
            }
        }
    }
    if (result == 0 && (total != e.info.uncompressed_size || crc != e.info.crc)) result = RC_IO;
    if (result == RC_IO) {
        fprintf(stderr, "dravo_zip: %s: the data of %s is damaged\n", archive, e.shown.c_str());
    }
    return result;
}

int ZIP_READER::inflate_data(const ZIP_ENTRY& e, uint64_t at, std::vector<char>& buf,
                             int sink_failure, const std::function<bool(const char*, size_t)>& sink,
                             uint64_t& total, uint32_t& crc) {
    if (inflater_ready) {
        if (inflateReset(&inflater) != Z_OK) return RC_IO;
    } else {
        memset(&inflater, 0, sizeof inflater);
        if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return RC_IO;
        inflater_ready = true;
    }
    const uint64_t size = e.info.compressed_size;
    const uint64_t expected = e.info.uncompressed_size;
    const bool through = size > ZIP_IO_WINDOW;
    uint64_t taken = 0;  // of the compressed bytes, handed to the inflater
    // Nothing beyond the entry's size is inflated; whether the stream ends
    // there, before or later, the length and the checksum tell.
    while (total < expected) {
        if (inflater.avail_in == 0 && taken < size) {
            size_t n = 0;
            const unsigned char* p = io.view(at + taken, size - taken, n, through);
            if (!p) return RC_IO;  // the archive ends before the entry's data
            inflater.next_in = const_cast<Bytef*>(p);
            inflater.avail_in = static_cast<uInt>(n);
            taken += n;
        }
        inflater.next_out = reinterpret_cast<Bytef*>(buf.data());
        inflater.avail_out = static_cast<uInt>(std::min<uint64_t>(buf.size(), expected - total));
        int z = inflate(&inflater, Z_NO_FLUSH);
        if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) return RC_IO;
        size_t made = static_cast<size_t>(reinterpret_cast<char*>(inflater.next_out) - buf.data());
        if (made > 0) {
            total += made;
            crc = zip_crc32(crc, reinterpret_cast<const unsigned char*>(buf.data()), made);
            if (!sink(buf.data(), made)) return sink_failure;
        }
        // Z_BUF_ERROR: no byte more can come, all the input being taken.
        if (z != Z_OK) break;
    }
    return 0;
}

bool ZIP_READER::data_start(uint64_t& at) {
    // Raw: only the local header is read, whatever the method or encryption.
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(uf, &method, &level, 1) != UNZ_OK) return false;
    at = unzGetCurrentFileZStreamPos64(uf);
    return unzCloseCurrentFile(uf) == UNZ_OK;
}

int ZIP_READER::damaged() {
    fprintf(stderr, "dravo_zip: the central directory of %s is damaged\n", archive);
    return RC_IO;
}

int ZIP_READER::miscounted() {
    fprintf(stderr, "dravo_zip: %s holds more entries than its end record says\n", archive);
    return RC_IO;
}
