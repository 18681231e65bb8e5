// Creation of a new archive from a list of files.
#include <minizip/zip.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "archive/zip/zip_create_entry.h"
#include "archive/zip/zip_engine.h"
#include "archive/zip/zip_io.h"
#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

// Made by a Unix host, format version 3.0: readers then restore the mode
// bits kept in the upper half of the external attributes.
constexpr unsigned long VERSION_MADE_BY = (3u << 8) | 30u;

std::string without_dot_slash(const std::string& path) {
    size_t i = 0;
    while (path.compare(i, 2, "./") == 0) i += 2;
    return path.substr(i);
}

unsigned long dos_date(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (0u << 25) | (1u << 21) | (1u << 16);
    if (tm.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<unsigned long>(tm.tm_year - 80) << 25) |
           (static_cast<unsigned long>(tm.tm_mon + 1) << 21) |
           (static_cast<unsigned long>(tm.tm_mday) << 16) |
           (static_cast<unsigned long>(tm.tm_hour) << 11) |
           (static_cast<unsigned long>(tm.tm_min) << 5) | static_cast<unsigned long>(tm.tm_sec / 2);
}

// Extended timestamp field with the exact modification time; the DOS date
// alone has two-second steps and no time zone. Returns its size, 0 when the
// time does not fit the field's 32 bits.
unsigned fill_timestamp_field(time_t t, unsigned char* field) {
    // Widened first: where time_t has 32 bits the bound cannot be passed,
    // and the comparison on time_t itself would be a warning there.
    int64_t wide = t;
    if (wide < 0 || wide > INT32_MAX) return 0;
    uint32_t v = static_cast<uint32_t>(t);
    const unsigned char head[] = {'U', 'T', 5, 0, 1};
    memcpy(field, head, sizeof head);
    for (int i = 0; i < 4; i++) field[5 + i] = static_cast<unsigned char>(v >> (8 * i));
    return 9;
}

// What a path that is no regular file is, for the line saying it is left
// out.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Decides what gets stored before anything is written, so that a missing
// file or a name clash leaves no archive behind. What is no file to store
// (a directory, a FIFO, a link that leads nowhere) is left out, so that one
// such output does not cost the job all the others.
int plan_sources(const char* archive, const std::vector<std::string>& files,
                 std::vector<SOURCE>& sources) {
    std::string self = without_dot_slash(archive);
    std::unordered_map<std::string, std::string> names;  // stored name to path
    for (const std::string& path : files) {
        std::string plain = without_dot_slash(path);
        // The facade deleted the old archive; a list that still names it
        // means the archive itself, which is never stored.
        if (plain == self) continue;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            int err = errno;
            struct stat link;
            if ((err == ENOENT || err == ENOTDIR || err == ELOOP) &&
                lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                fprintf(stderr, "dravo_zip: skipping %s: %s\n", path.c_str(),
                        err == ELOOP ? "a loop of symbolic links" : "a symbolic link to nothing");
                continue;
            }
            fprintf(stderr, "dravo_zip: cannot read %s: %s\n", path.c_str(), strerror(err));
            return RC_FOPEN;
        }
        if (!S_ISREG(st.st_mode)) {
            fprintf(stderr, "dravo_zip: skipping %s: %s\n", path.c_str(), kind_of(st.st_mode));
            continue;
        }
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto [it, fresh] = names.emplace(name, plain);
        if (!fresh) {
            if (it->second == plain) continue;  // listed twice: stored once
            fprintf(stderr, "dravo_zip: more than one file would be stored as %s\n", name.c_str());
            return RC_INVALID_PARAM;
        }
        sources.push_back({path, name, static_cast<uint64_t>(st.st_size)});
    }
    return 0;
}

}  // namespace

int open_entry(zipFile zf, const SOURCE& source, const struct stat& st, bool raw, bool text) {
    zip_fileinfo zi;
    memset(&zi, 0, sizeof zi);
    zi.internal_fa = raw && text ? 1 : 0;
    zi.dosDate = dos_date(st.st_mtime);
    zi.external_fa = static_cast<unsigned long>(st.st_mode & 0xFFFF) << 16;
    unsigned char ut[9];
    unsigned ut_size = fill_timestamp_field(st.st_mtime, ut);
    bool empty = st.st_size == 0;
    return zipOpenNewFileInZip4_64(zf, source.name.c_str(), &zi, ut, ut_size, ut, ut_size, nullptr,
                                   empty ? 0 : Z_DEFLATED, empty ? 0 : ENTRY_LEVEL, raw ? 1 : 0,
                                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                   VERSION_MADE_BY, 0, entry_is_zip64(st) ? 1 : 0);
}

bool creation_goes_on(const ZIP_CREATE_OPTIONS& options) {
    return !options.keep_going || options.keep_going();
}

int add_file(zipFile zf, const SOURCE& source, const struct stat& archive_st,
             std::vector<unsigned char>& buf, const ZIP_CREATE_OPTIONS& options, bool& added) {
    added = false;
    FILE* f = dravo_fopen(source.path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "dravo_zip: cannot open %s: %s\n", source.path.c_str(), strerror(errno));
        return RC_FOPEN;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino)) {
        fclose(f);
        return 0;
    }
    bool zip64 = entry_is_zip64(st);
    if (open_entry(zf, source, st, false) != ZIP_OK) {
        fclose(f);
        fprintf(stderr, "dravo_zip: cannot add %s to the archive\n", source.path.c_str());
        return RC_FWRITE;
    }
    int result = 0;
    uint64_t total = 0;
    for (;;) {
        if (!creation_goes_on(options)) {
            result = RC_ABORTED_ON_EXIT;
            break;
        }
        size_t n = read_fully(f, buf.data(), buf.size());
        if (n == 0) break;
        total += n;
        // A file that grew past what its header can describe would give a
        // damaged archive.
        if (!zip64 && total >= ZIP64_FROM_SIZE) {
            fprintf(stderr, "dravo_zip: %s grew too large while being stored\n",
                    source.path.c_str());
            result = RC_FILE_TOO_BIG;
            break;
        }
        if (zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            result = RC_FWRITE;
            break;
        }
    }
    if (result == 0 && ferror(f)) {
        fprintf(stderr, "dravo_zip: cannot read %s: %s\n", source.path.c_str(), strerror(errno));
        result = RC_FREAD;
    }
    fclose(f);
    if (zipCloseFileInZip(zf) != ZIP_OK && result == 0) result = RC_FWRITE;
    added = result == 0;
    return result;
}

int add_files_in_turn(zipFile zf, const std::vector<SOURCE>& sources, const struct stat& archive_st,
                      const ZIP_CREATE_OPTIONS& options, size_t& stored) {
    std::vector<unsigned char> buf(READ_CHUNK);
    for (const SOURCE& source : sources) {
        bool added = false;
        int result = add_file(zf, source, archive_st, buf, options, added);
        if (result != 0) return result;
        if (added) stored++;
    }
    return 0;
}

namespace {

void put16(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 2; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint64_t>(p[3]) << 24);
}

// The ZIP library fills the 16-bit entry counts of the end record with
// 0xFFFF once there are that many entries, but writes the 64-bit end
// record that must then hold the real count only for archives past 4 GiB;
// readers would see a damaged directory. Puts that record and its locator
// in front of the end record (the archive has no comment).
int add_zip64_end_record(const char* archive, uint64_t entries) {
    constexpr long END_SIZE = 22, LOCATOR_SIZE = 20, RECORD_SIZE = 56;
    FILE* f = dravo_fopen(archive, "r+b");
    if (!f) return RC_FOPEN;
    unsigned char end[END_SIZE];
    unsigned char locator[LOCATOR_SIZE];
    int result = 0;
    off_t end_at = -1;
    if (fseeko(f, -END_SIZE, SEEK_END) != 0 || (end_at = ftello(f)) < 0 ||
        read_fully(f, end, END_SIZE) != END_SIZE || get32(end) != 0x06054b50) {
        result = RC_IO;
    }
    bool has_record = false;
    if (result == 0 && end_at >= LOCATOR_SIZE && fseeko(f, end_at - LOCATOR_SIZE, SEEK_SET) == 0 &&
        read_fully(f, locator, LOCATOR_SIZE) == LOCATOR_SIZE) {
        has_record = get32(locator) == 0x07064b50;
    }
    if (result == 0 && !has_record) {
        uint64_t cd_size = get32(end + 12), cd_offset = get32(end + 16);
        unsigned char tail[RECORD_SIZE + LOCATOR_SIZE + END_SIZE];
        memset(tail, 0, sizeof tail);
        unsigned char* rec = tail;
        put32(rec, 0x06064b50);
        put64(rec + 4, RECORD_SIZE - 12);
        put16(rec + 12, VERSION_MADE_BY);
        put16(rec + 14, 45);
        put64(rec + 24, entries);
        put64(rec + 32, entries);
        put64(rec + 40, cd_size);
        put64(rec + 48, cd_offset);
        unsigned char* loc = tail + RECORD_SIZE;
        put32(loc, 0x07064b50);
        put64(loc + 8, static_cast<uint64_t>(end_at));
        put32(loc + 16, 1);
        unsigned char* eocd = loc + LOCATOR_SIZE;
        memcpy(eocd, end, END_SIZE);
        put16(eocd + 8, 0xFFFF);
        put16(eocd + 10, 0xFFFF);
        if (fseeko(f, end_at, SEEK_SET) != 0 || write_fully(f, tail, sizeof tail) != sizeof tail) {
            result = RC_FWRITE;
        }
    }
    if (fclose(f) != 0 && result == 0) result = RC_FWRITE;
    if (result != 0) fprintf(stderr, "dravo_zip: cannot finish the end records of %s\n", archive);
    return result;
}

}  // namespace

int zip_engine_create(const char* archive, const std::vector<std::string>& files,
                      const ZIP_CREATE_OPTIONS& options) {
    std::vector<SOURCE> sources;
    int r = plan_sources(archive, files, sources);
    if (r != 0) return r;
    if (sources.empty()) return ZIP_RC_NOTHING_TO_DO;

    ZIP_IO io;
    zipFile zf = zipOpen2_64(archive, APPEND_STATUS_CREATE, nullptr, &io.funcs);
    if (!zf) {
        fprintf(stderr, "dravo_zip: cannot create %s: %s\n", archive, strerror(errno));
        dravo_delete_file(archive);
        return RC_FOPEN;
    }
    struct stat archive_st;
    memset(&archive_st, 0, sizeof archive_st);
    if (io.file) fstat(fileno(io.file), &archive_st);

    int result = 0;
    size_t stored = 0;
    int threads = sources.size() > 1 ? packing_threads(options.threads) : 1;
    if (threads > 1) {
        result = add_files_in_parallel(zf, archive, sources, archive_st, options, threads, stored);
    } else {
        result = add_files_in_turn(zf, sources, archive_st, options, stored);
    }
    if (result == RC_ABORTED_ON_EXIT)
        fprintf(stderr, "dravo_zip: %s: stopped: asked to stop\n", archive);
    if (zipClose(zf, nullptr) != ZIP_OK && result == 0) result = RC_FWRITE;
    if (io.failed && result == 0) result = RC_FWRITE;
    if (result == RC_FWRITE) fprintf(stderr, "dravo_zip: cannot write %s\n", archive);
    if (result == 0 && stored == 0) result = ZIP_RC_NOTHING_TO_DO;
    if (result == 0 && stored >= 0xFFFF) result = add_zip64_end_record(archive, stored);
    if (result != 0) dravo_delete_file(archive);
    return result;
}
