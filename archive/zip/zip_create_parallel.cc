// Creation with entries compressed in parallel. Worker threads take the
// files in list order and compress each as one whole Deflate stream, with
// the parameters and piece sizes of the single-threaded path; the calling
// thread writes the entries in list order as raw entries. Deflate gives the
// same stream however its work is timed, so the archive is the same byte for
// byte. A compressed entry waits for its turn in memory up to a bound and in
// an unlinked temporary file beside the archive beyond it, so memory does
// not follow the size of the outputs, and the disk holds nothing more than
// the parts of the archive still to be written.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive/zip/zip_create_entry.h"
#include "archive/zip/zip_io.h"
#include "fs/file_ops.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

constexpr int MAX_THREADS = 8;
// Output of Deflate is collected in steps of this size.
constexpr size_t OUT_STEP = 64 * 1024;
// The library takes at most this much in one write.
constexpr size_t WRITE_PIECE = 1u << 30;
// How often the caller is asked while the writer waits for an entry.
constexpr std::chrono::milliseconds KEEP_GOING_POLL{100};

// One entry as a worker leaves it for the writer.
struct PACKED {
    bool ready = false;
    bool skip = false;  // not a regular file, or the archive itself, when opened
    int result = 0;
    std::string message;  // printed when the entry's turn comes
    struct stat st = {};
    std::vector<unsigned char> data;  // the entry's bytes as stored, unless spilled
    FILE* spilled = nullptr;          // or all of them, in an unlinked file
    uLong crc = 0;
    uint64_t size = 0;  // bytes read from the file
    bool text = false;  // as Deflate judged the data
};

__attribute__((format(printf, 2, 3))) void fail(PACKED& entry, const char* format, ...) {
    entry.message.clear();
    va_list args;
    va_start(args, format);
    append_vformat(entry.message, format, args);
    va_end(args);
}

// A file in dir that no name leads to: it goes when it is closed, also when
// the process is killed.
FILE* unnamed_file(const std::string& dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without O_TMPFILE: a unique name, removed at once.
        std::string name = dir + "/.dravo_zip_XXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return nullptr;
        unlink(name.c_str());
    }
    FILE* f = fdopen(fd, "w+b");
    if (!f) close(fd);
    return f;
}

// Where compressed bytes of one entry go as Deflate gives them: memory up to
// a bound, then the entry's temporary file.
class ENTRY_SINK {
  public:
    ENTRY_SINK(PACKED& entry, const std::string& temp_dir, uint64_t in_memory)
        : entry(entry), temp_dir(temp_dir), in_memory(in_memory) {}

    // Runs Deflate over n bytes at in (none with Z_FINISH). False when the
    // stream is broken or the temporary file cannot be written (errno).
    bool deflate_more(z_stream& zs, const unsigned char* in, size_t n, int flush) {
        zs.next_in = const_cast<unsigned char*>(in);
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            std::vector<unsigned char>& out = entry.data;
            size_t used = out.size();
            out.resize(used + OUT_STEP);
            zs.next_out = out.data() + used;
            zs.avail_out = static_cast<uInt>(OUT_STEP);
            int r = deflate(&zs, flush);
            out.resize(used + OUT_STEP - zs.avail_out);
            if (r == Z_STREAM_ERROR) return false;
            if (out.size() >= in_memory && !spill()) return false;
            if (flush == Z_FINISH ? r == Z_STREAM_END : zs.avail_out != 0) return true;
        }
    }

    bool store(const unsigned char* in, size_t n) {
        entry.data.insert(entry.data.end(), in, in + n);
        return entry.data.size() < in_memory || spill();
    }

    // Once the entry is complete: what is still in memory joins the rest
    // in the file, if there is one.
    bool finish() {
        if (!entry.spilled) return true;
        if (!spill() || fflush(entry.spilled) != 0) return false;
        entry.data = std::vector<unsigned char>();
        return true;
    }

  private:
    bool spill() {
        if (!entry.spilled) entry.spilled = unnamed_file(temp_dir);
        if (!entry.spilled) return false;
        size_t n = entry.data.size();
        if (write_fully(entry.spilled, entry.data.data(), n) != n) return false;
        entry.data.clear();
        return true;
    }

    PACKED& entry;
    const std::string& temp_dir;
    uint64_t in_memory;
};

// What add_file does with one file, into entry: the same checks, messages
// and results, kept for the writer to hand on in list order.
// cancelled ends it early, with RC_ABORTED_ON_EXIT and no message.
void compress(const SOURCE& source, const struct stat& archive_st, const std::string& temp_dir,
              uint64_t in_memory, const std::atomic<bool>& cancelled,
              std::vector<unsigned char>& buf, PACKED& out) {
    const char* path = source.path.c_str();
    FILE* f = dravo_fopen(path, "rb");
    if (!f) {
        out.result = RC_FOPEN;
        fail(out, "dravo_zip: cannot open %s: %s\n", path, strerror(errno));
        return;
    }
    struct stat& st = out.st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino)) {
        fclose(f);
        out.skip = true;
        return;
    }
    // An empty file is stored, not deflated, whatever it holds by the time
    // it is read.
    bool stored = st.st_size == 0;
    bool zip64 = entry_is_zip64(st);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (!stored && deflateInit2(&zs, ENTRY_LEVEL, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY) != Z_OK) {
        fclose(f);
        out.result = RC_FWRITE;
        fail(out, "dravo_zip: cannot add %s to the archive\n", path);
        return;
    }
    ENTRY_SINK sink(out, temp_dir, in_memory);
    auto cannot_hold = [&] {
        out.result = RC_FWRITE;
        fail(out, "dravo_zip: cannot hold %s until its turn: %s\n", path, strerror(errno));
    };
    out.crc = crc32(0, nullptr, 0);
    for (;;) {
        if (cancelled) {
            out.result = RC_ABORTED_ON_EXIT;
            break;
        }
        size_t n = read_fully(f, buf.data(), buf.size());
        if (n == 0) break;
        out.size += n;
        if (!zip64 && out.size >= ZIP64_FROM_SIZE) {
            out.result = RC_FILE_TOO_BIG;
            fail(out, "dravo_zip: %s grew too large while being stored\n", path);
            break;
        }
        out.crc = crc32(out.crc, buf.data(), static_cast<uInt>(n));
        if (!(stored ? sink.store(buf.data(), n)
                     : sink.deflate_more(zs, buf.data(), n, Z_NO_FLUSH))) {
            cannot_hold();
            break;
        }
    }
    if (out.result == 0 && ferror(f)) {
        out.result = RC_FREAD;
        fail(out, "dravo_zip: cannot read %s: %s\n", path, strerror(errno));
    }
    fclose(f);
    if (!stored) {
        if (out.result == 0 && !sink.deflate_more(zs, nullptr, 0, Z_FINISH)) cannot_hold();
        out.text = zs.data_type == Z_TEXT;
        deflateEnd(&zs);
    }
    if (out.result == 0 && !sink.finish()) cannot_hold();
    if (out.result) out.data = std::vector<unsigned char>();
}

// Writes an entry a worker compressed; buf holds a piece of a spilled one.
int write_packed(zipFile zf, const SOURCE& source, const PACKED& entry,
                 std::vector<unsigned char>& buf, const ZIP_CREATE_OPTIONS& options, bool& added) {
    added = false;
    if (entry.result) {
        fputs(entry.message.c_str(), stderr);
        return entry.result;
    }
    if (entry.skip) return 0;
    if (open_entry(zf, source, entry.st, true, entry.text) != ZIP_OK) {
        fprintf(stderr, "dravo_zip: cannot add %s to the archive\n", source.path.c_str());
        return RC_FWRITE;
    }
    int result = 0;
    if (entry.spilled) {
        if (fseeko(entry.spilled, 0, SEEK_SET) != 0) result = RC_FREAD;
        while (result == 0) {
            if (!creation_goes_on(options)) {
                result = RC_ABORTED_ON_EXIT;
                break;
            }
            size_t n = read_fully(entry.spilled, buf.data(), buf.size());
            if (n == 0) break;
            if (zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                result = RC_FWRITE;
            }
        }
        if (result == 0 && ferror(entry.spilled)) result = RC_FREAD;
        if (result == RC_FREAD) {
            fprintf(stderr, "dravo_zip: cannot read back %s compressed: %s\n", source.path.c_str(),
                    strerror(errno));
        }
    } else {
        for (size_t at = 0; at < entry.data.size() && result == 0; at += WRITE_PIECE) {
            size_t n = std::min(WRITE_PIECE, entry.data.size() - at);
            if (zipWriteInFileInZip(zf, entry.data.data() + at, static_cast<unsigned>(n)) !=
                ZIP_OK) {
                result = RC_FWRITE;
            }
        }
    }
    if (zipCloseFileInZipRaw64(zf, entry.size, entry.crc) != ZIP_OK && result == 0) {
        result = RC_FWRITE;
    }
    added = result == 0;
    return result;
}

// The work shared by the workers and the writer. Workers claim entries in
// list order, so the one the writer waits for is always claimed before any
// later one; a worker claims one more only while the memory the waiting
// entries may take stays within its bound, or when none is held, so the
// writer is never left waiting for an entry nobody may claim.
class PACKER {
  public:
    PACKER(const std::vector<SOURCE>& sources, const struct stat& archive_st,
           const std::string& temp_dir, const ZIP_CREATE_OPTIONS& options)
        : sources(sources),
          archive_st(archive_st),
          temp_dir(temp_dir),
          options(options),
          packed(sources.size()) {}

    ~PACKER() {
        for (PACKED& p : packed) {
            if (p.spilled) fclose(p.spilled);
        }
    }

    void work() {
        std::vector<unsigned char> buf(READ_CHUNK);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping && next < sources.size()) {
            uint64_t cost = memory_cost(next);
            if (held > 0 && held + cost > options.memory_in_all) {
                room.wait(lock);
                continue;
            }
            size_t i = next++;
            held += cost;
            lock.unlock();
            PACKED entry;
            compress(sources[i], archive_st, temp_dir, options.memory_per_entry, cancelled, buf,
                     entry);
            lock.lock();
            // A spilled entry no longer holds its memory.
            if (entry.spilled) {
                held -= cost;
                room.notify_all();
            }
            packed[i] = std::move(entry);
            packed[i].ready = true;
            done.notify_all();
        }
    }

    int write(zipFile zf, size_t& stored) {
        std::vector<unsigned char> buf(READ_CHUNK);
        int result = 0;
        for (size_t i = 0; i < sources.size() && result == 0; i++) {
            PACKED entry;
            // The caller is asked while the entry is being compressed too.
            bool ready = false;
            while (!ready) {
                if (!creation_goes_on(options)) {
                    result = RC_ABORTED_ON_EXIT;
                    break;
                }
                std::unique_lock<std::mutex> lock(mutex);
                ready = done.wait_for(lock, KEEP_GOING_POLL, [&] { return packed[i].ready; });
                if (!ready) continue;
                entry = std::move(packed[i]);
                packed[i].spilled = nullptr;
                if (!entry.spilled) held -= memory_cost(i);
            }
            if (result) break;
            room.notify_all();
            bool added = false;
            result = write_packed(zf, sources[i], entry, buf, options, added);
            if (entry.spilled) fclose(entry.spilled);
            if (added) stored++;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        // What is still being compressed is of no use now.
        if (result) cancelled = true;
        room.notify_all();
        return result;
    }

  private:
    uint64_t memory_cost(size_t i) const {
        return std::min(sources[i].planned_size, options.memory_per_entry);
    }

    const std::vector<SOURCE>& sources;
    const struct stat& archive_st;
    const std::string& temp_dir;
    const ZIP_CREATE_OPTIONS& options;
    std::mutex mutex;
    std::condition_variable room;  // memory was given back: workers may claim more
    std::condition_variable done;  // an entry is ready for the writer
    std::vector<PACKED> packed;
    size_t next = 0;    // the next entry to claim
    uint64_t held = 0;  // memory the claimed entries may take until written
    bool stopping = false;
    std::atomic<bool> cancelled{false};  // workers drop the entry they compress
};

void* run_worker(void* packer) {
    static_cast<PACKER*>(packer)->work();
    return nullptr;
}

}  // namespace

int packing_threads(int requested) {
    if (requested > 0) return std::min(requested, MAX_THREADS);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        n = std::min<long>(n, CPU_COUNT(&allowed));
    }
    return static_cast<int>(std::clamp<long>(n, 1, MAX_THREADS));
}

int add_files_in_parallel(zipFile zf, const char* archive, const std::vector<SOURCE>& sources,
                          const struct stat& archive_st, const ZIP_CREATE_OPTIONS& options,
                          int threads, size_t& stored) {
    std::string archive_path = archive;
    size_t slash = archive_path.rfind('/');
    std::string temp_dir = slash == std::string::npos ? "." : archive_path.substr(0, slash + 1);
    PACKER packer(sources, archive_st, temp_dir, options);
    // The workers take no signal meant for the process: the runtime's
    // timer signal must reach the main thread, and a client's request must
    // not end a worker. Faults still reach the thread that causes them.
    sigset_t blocked, old;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
        sigdelset(&blocked, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    std::vector<pthread_t> workers;
    for (int i = 0; i < threads; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, run_worker, &packer) != 0) break;
        workers.push_back(t);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // No thread to be had: one entry after another, as with one core.
    if (workers.empty()) return add_files_in_turn(zf, sources, archive_st, options, stored);
    int result = packer.write(zf, stored);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    return result;
}
