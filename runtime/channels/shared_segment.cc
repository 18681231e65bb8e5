// The shared segment's channels, the System V and mapped-file regions that
// hold them, and surviving a mapped file that shrinks.
#include "runtime/channels/shared_segment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "xml/base/error_codes.h"

namespace {

// Copies at most MAX_MESSAGE_LENGTH characters and terminates; never reads
// past the end of the source, which may lie in memory the peer writes.
void copy_message(char* dst, const char* src) {
    // With n at most 1022, the terminator lands at index 1022 at the latest, the last byte of a
    // channel's text. The destination therefore needs 1023 bytes.
    size_t n = strnlen(src, MAX_MESSAGE_LENGTH);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Does not look at the flag: channel_send checks it first, while channel_force relies on its being
// ignored.
void store_text(MESSAGE_CHANNEL& channel, const char* text) {
    copy_message(channel.text, text);
    __atomic_store_n(&channel.full, 1, __ATOMIC_RELEASE);
}

// The guarded region; read by the bus-error handler on any thread.
std::atomic<char*> guarded_base{nullptr};
std::atomic<size_t> guarded_size{0};
std::atomic<bool> region_lost{false};
struct sigaction previous_bus_action;

// What would have happened without the guard.
void pass_on_bus_error(int signal, siginfo_t* info, void* context) {
    // The two handler fields may share storage, so this flag decides which of them may be read.
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    void (*handler)(int) = previous_bus_action.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN) {
        handler(signal);
        return;
    }
    // Ignoring a fault would only repeat it: end as the default does. The
    // raised signal waits until this handler returns; a faulting access
    // that is repeated ends the process all the same.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// Private zero-filled pages over [base, base + size), by the system call
// itself: a library's wrapper of mmap (a sanitizer's, say) need not be safe
// in a signal handler, and would take the kernel's swap of the pages for a
// write of the faulting thread.
void* map_zero_pages(char* base, size_t size) {
#ifdef SYS_mmap2
    long r = syscall(SYS_mmap2, base, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#else
    long r = syscall(SYS_mmap, base, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#endif
    // A failed call gives -1, which never equals the guarded base, so the caller's comparison also
    // catches failure.
    return reinterpret_cast<void*>(r);
}

// Returning from here repeats the faulting access, which then finds the new pages. The whole
// region is replaced, not just the page that faulted, so waiting messages vanish and the zero
// flags read as empty channels.
void on_bus_error(int signal, siginfo_t* info, void* context) {
    char* base = guarded_base.load();
    size_t size = guarded_size.load();
    // si_code > 0: a fault of an access, not a signal someone sent.
    if (base && info && info->si_code > 0) {
        char* at = static_cast<char*>(info->si_addr);
        if (at >= base && at < base + size) {
            // The interrupted code may be about to read errno, so the handler must leave it as it
            // was.
            int saved_errno = errno;
            void* p = map_zero_pages(base, size);
            errno = saved_errno;
            if (p == base) {
                region_lost = true;
                return;
            }
        }
    }
    pass_on_bus_error(signal, info, context);
}

}  // namespace

bool channel_has_message(const MESSAGE_CHANNEL& channel) {
    return __atomic_load_n(&channel.full, __ATOMIC_ACQUIRE) != 0;
}

bool channel_send(MESSAGE_CHANNEL& channel, const char* text) {
    // Only a sender sets the flag, so with one writer per channel it cannot become full between
    // this check and the store.
    if (channel_has_message(channel)) return false;
    store_text(channel, text);
    return true;
}

void channel_force(MESSAGE_CHANNEL& channel, const char* text) {
    store_text(channel, text);
}

bool channel_receive(MESSAGE_CHANNEL& channel, char* out) {
    if (!channel_has_message(channel)) return false;
    // The copy must come before the flag is cleared, because from then on the writer may overwrite
    // the text.
    copy_message(out, channel.text);
    __atomic_store_n(&channel.full, 0, __ATOMIC_RELEASE);
    return true;
}

void clear_shared_segment(SHARED_SEGMENT& segment) {
    memset(&segment, 0, sizeof segment);
}

int attach_shmem(key_t key, void** address) {
    // Size 0 without IPC_CREAT finds an existing segment of whatever size and never makes one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return RC_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return RC_SHMAT;
    }
    *address = p;
    return 0;
}

int create_shmem_segment(key_t key, size_t size, gid_t group, void** address) {
    // Without IPC_EXCL, an existing segment for the key is reused if it is at least this large,
    // with its old contents. The second try asks for owner-only access.
    int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        return RC_SHMGET;
    }
    if (group != 0) {
        struct shmid_ds info;
        // IPC_SET writes the owner and mode along with the group, so the current values are
        // fetched first to keep them.
        if (shmctl(id, IPC_STAT, &info) < 0) {
            perror("shmget: shmctl STAT");
            return RC_SHMGET;
        }
        info.shm_perm.gid = group;
        if (shmctl(id, IPC_SET, &info) < 0) {
            perror("shmget: shmctl IPC_SET");
            return RC_SHMGET;
        }
    }
    return attach_shmem(key, address);
}

int remove_shmem_segment(key_t key) {
    int id = shmget(key, 0, 0);
    // A key with no segment counts as success, so removal can be repeated.
    if (id < 0) return 0;
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) < 0) {
        perror("shmctl STAT");
        return RC_SHMCTL;
    }
    // The segment is only marked here; its memory lasts until the last process detaches.
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        perror("shmctl RMID");
        return RC_SHMCTL;
    }
    return 0;
}

int detach_shmem_segment(void* address) {
    return shmdt(address);
}

int describe_shmem_segment(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return RC_SHMGET;
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) < 0) return RC_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
            id, static_cast<int>(info.shm_segsz), static_cast<int>(info.shm_nattch));
    return 0;
}

int map_shared_file(const char* path, void** address) {
    *address = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return RC_SHMGET;
    struct stat st;
    // An empty file is refused because a mapping of length 0 is not possible.
    if (fstat(fd, &st) < 0 || st.st_size == 0) {
        close(fd);
        return RC_SHMGET;
    }
    void* p =
        mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return RC_SHMGET;
    *address = p;
    return 0;
}

int create_shared_file_mapping(const char* path, size_t size, void** address) {
    *address = nullptr;
    if (size == 0) return RC_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return RC_SHMGET;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        close(fd);
        return RC_SHMGET;
    }
    if (static_cast<size_t>(st.st_size) < size) {
        const char zero = 0;
        // Writing the last byte extends the file, and the gap reads as zeros: for size 8192 the
        // byte goes to offset 8191. Existing contents stay, and a longer file is not cut.
        if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
            close(fd);
            return RC_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return RC_SHMGET;
    *address = p;
    return 0;
}

int unmap_shared_file(void* address, size_t size) {
    return munmap(address, size);
}

int guard_mapped_region(void* address, size_t size) {
    // With the base null, a handler that starts during the change sees no guard. The base is set
    // last, once the size belongs to it.
    guarded_base = nullptr;
    region_lost = false;
    guarded_size = size;
    guarded_base = static_cast<char*>(address);
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0) return RC_SIGNAL_OP;
    // Saving our own handler as the previous one would make pass_on_bus_error call it without end.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error) return 0;
    // Saved before the installation, so that a bus error right after it already finds a handler to
    // pass on to.
    previous_bus_action = current;
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_bus_action) != 0) {
        guarded_base = nullptr;
        return RC_SIGNAL_OP;
    }
    return 0;
}

bool mapped_region_lost() {
    return region_lost;
}

bool shmem_segment_exists(key_t key) {
    return shmget(key, 0, 0) >= 0;
}
