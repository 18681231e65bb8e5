// Creation with entries compressed in parallel. Worker threads take the
// files in list order and compress each into memory as one whole Deflate
// stream, with the parameters and piece sizes of the single-threaded path;
// the calling thread writes the entries in list order as raw entries. Deflate
// gives the same stream however its work is timed, so the archive is the
// same byte for byte. Large files are compressed by the writing thread as it
// reads them, and the entries held in memory are bounded, so the memory used
// does not follow the size of the outputs.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive/zip/zip_create_entry.h"
#include "archive/zip/zip_io.h"
#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

constexpr int MAX_THREADS = 8;
// Output of Deflate is collected in steps of this size.
constexpr size_t OUT_STEP = 64 * 1024;
// The library takes at most this much in one write.
constexpr size_t WRITE_PIECE = 1u << 30;

// One entry as a worker leaves it for the writer.
struct PACKED {
    bool ready = false;
    bool skip = false;  // not a regular file, or the archive itself, when opened
    int result = 0;
    std::string message;  // printed when the entry's turn comes
    struct stat st = {};
    std::vector<unsigned char> data;  // the entry's bytes as stored
    uLong crc = 0;
    uint64_t size = 0;  // bytes read from the file
    bool text = false;  // as Deflate judged the data
};

__attribute__((format(printf, 2, 3))) void fail(PACKED& entry, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    entry.message = text;
}

// Runs Deflate over n bytes at in (none with Z_FINISH) and appends what it
// gives to out. False when the stream is broken.
bool deflate_into(z_stream& zs, const unsigned char* in, size_t n, int flush,
                  std::vector<unsigned char>& out) {
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(n);
    for (;;) {
        size_t used = out.size();
        out.resize(used + OUT_STEP);
        zs.next_out = out.data() + used;
        zs.avail_out = static_cast<uInt>(OUT_STEP);
        int r = deflate(&zs, flush);
        out.resize(used + OUT_STEP - zs.avail_out);
        if (r == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH ? r == Z_STREAM_END : zs.avail_out != 0) return true;
    }
}

// What add_file does with one file, into memory: the same checks, messages
// and results, kept for the writer to hand on in list order.
void compress(const SOURCE& source, const struct stat& archive_st, std::vector<unsigned char>& buf,
              PACKED& out) {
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
    if (!stored) out.data.reserve(deflateBound(&zs, static_cast<uLong>(st.st_size)));
    out.crc = crc32(0, nullptr, 0);
    for (;;) {
        size_t n = read_fully(f, buf.data(), buf.size());
        if (n == 0) break;
        out.size += n;
        if (!zip64 && out.size >= ZIP64_FROM_SIZE) {
            out.result = RC_FILE_TOO_BIG;
            fail(out, "dravo_zip: %s grew too large while being stored\n", path);
            break;
        }
        out.crc = crc32(out.crc, buf.data(), static_cast<uInt>(n));
        if (stored) {
            out.data.insert(out.data.end(), buf.data(), buf.data() + n);
        } else if (!deflate_into(zs, buf.data(), n, Z_NO_FLUSH, out.data)) {
            out.result = RC_FWRITE;
            break;
        }
    }
    if (out.result == 0 && ferror(f)) {
        out.result = RC_FREAD;
        fail(out, "dravo_zip: cannot read %s: %s\n", path, strerror(errno));
    }
    fclose(f);
    if (!stored) {
        if (out.result == 0 && !deflate_into(zs, nullptr, 0, Z_FINISH, out.data)) {
            out.result = RC_FWRITE;
        }
        out.text = zs.data_type == Z_TEXT;
        deflateEnd(&zs);
    }
    if (out.result) out.data = std::vector<unsigned char>();
}

// Writes an entry a worker compressed.
int write_packed(zipFile zf, const SOURCE& source, const PACKED& entry, bool& added) {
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
    for (size_t at = 0; at < entry.data.size() && result == 0; at += WRITE_PIECE) {
        size_t n = std::min(WRITE_PIECE, entry.data.size() - at);
        if (zipWriteInFileInZip(zf, entry.data.data() + at, static_cast<unsigned>(n)) != ZIP_OK) {
            result = RC_FWRITE;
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
// later one; a worker claims one more only while the entries held stay
// within the bound, or when none is held.
class PACKER {
  public:
    PACKER(const std::vector<SOURCE>& sources, const struct stat& archive_st,
           const ZIP_CREATE_OPTIONS& options)
        : sources(sources), archive_st(archive_st), options(options), packed(sources.size()) {}

    void work() {
        std::vector<unsigned char> buf(READ_CHUNK);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (next < sources.size() && streamed(next)) next++;
            if (stopping || next >= sources.size()) return;
            uint64_t cost = sources[next].planned_size;
            if (held > 0 && held + cost > options.held_at_most) {
                room.wait(lock);
                continue;
            }
            size_t i = next++;
            held += cost;
            lock.unlock();
            PACKED entry;
            compress(sources[i], archive_st, buf, entry);
            lock.lock();
            packed[i] = std::move(entry);
            packed[i].ready = true;
            done.notify_all();
        }
    }

    int write(zipFile zf, size_t& stored) {
        std::vector<unsigned char> buf;
        int result = 0;
        for (size_t i = 0; i < sources.size() && result == 0; i++) {
            bool added = false;
            if (streamed(i)) {
                buf.resize(READ_CHUNK);
                result = add_file(zf, sources[i], archive_st, buf, added);
            } else {
                PACKED entry;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    done.wait(lock, [&] { return packed[i].ready; });
                    entry = std::move(packed[i]);
                    held -= sources[i].planned_size;
                }
                room.notify_all();
                result = write_packed(zf, sources[i], entry, added);
            }
            if (added) stored++;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        room.notify_all();
        return result;
    }

  private:
    bool streamed(size_t i) const { return sources[i].planned_size >= options.streamed_from; }

    const std::vector<SOURCE>& sources;
    const struct stat& archive_st;
    const ZIP_CREATE_OPTIONS& options;
    std::mutex mutex;
    std::condition_variable room;  // an entry was taken: workers may claim more
    std::condition_variable done;  // an entry is ready for the writer
    std::vector<PACKED> packed;
    size_t next = 0;    // the next entry to claim
    uint64_t held = 0;  // planned sizes of the entries claimed and not yet taken
    bool stopping = false;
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

int add_files_in_parallel(zipFile zf, const std::vector<SOURCE>& sources,
                          const struct stat& archive_st, const ZIP_CREATE_OPTIONS& options,
                          int threads, size_t& stored) {
    PACKER packer(sources, archive_st, options);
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
    if (workers.empty()) return add_files_in_turn(zf, sources, archive_st, stored);
    int result = packer.write(zf, stored);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    return result;
}
