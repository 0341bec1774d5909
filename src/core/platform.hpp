// The few calls that differ between operating systems live here, so a port
// touches one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qel::platform {

// Online processors; 1 when the system cannot tell.
size_t online_processors();

// The machine's memory in bytes; 0 when the system cannot tell.
uint64_t physical_memory();

// Names the calling thread. The kernel allows 15 bytes, so long names are
// shortened keeping the worker index; the full logical name stays readable
// through current_thread_name(). Never fails: a naming error is ignored.
void name_current_thread(const std::string& logical_name);
// The logical name given by name_current_thread on this thread ("" if none).
const std::string& current_thread_name();
// The 15-byte form the kernel is given for a logical name.
std::string kernel_thread_name(const std::string& logical_name);

// Advises the kernel to back [data, data + size) with huge pages, so that a
// large fresh buffer faults in a few 2 MiB steps instead of thousands of
// small ones. Only advice: ignored where the system has no such thing.
void advise_huge_pages(void* data, size_t size);

// Makes the whole pages inside [data, data + size) present and writable in one
// call, where touching them would fault once per page; on a virtual machine
// each such fault costs far more than filling the page. Huge pages, advised
// before, are kept. Ignored where the system cannot do it.
void prefault_writable(void* data, size_t size);
// Resizes a vector to n elements; when that takes new memory, its pages are
// made present with prefault_writable first, before the new elements are
// written.
template <class Vector>
void resize_prefaulted(Vector& v, size_t n) {
  if (n > v.capacity()) {
    v.reserve(n);
    prefault_writable(v.data(), v.capacity() * sizeof(*v.data()));
  }
  v.resize(n);
}
// Makes the pages holding [data, data + size) present for reading in one call
// (a mapped file's pages from the page cache), where reading them would fault
// every few pages. Ignored where the system cannot do it.
void prefault_readable(const void* data, size_t size);

// Address space of `size` bytes (a multiple of the page size), readable and
// writable, backed by memory only where it is written, with huge-page advice;
// nullptr when it cannot be had.
void* map_anonymous(size_t size);
// Grows or shrinks a mapping from map_anonymous, moving it when it must;
// nullptr (the old mapping intact) when it cannot.
void* remap_anonymous(void* data, size_t old_size, size_t new_size);
void unmap_anonymous(void* data, size_t size);
// Gives the memory behind [data, data + size) of such a mapping back to the
// system, keeping the address space: later writes find fresh zeroed pages.
void discard_anonymous(void* data, size_t size);
// The same as map_anonymous, starting on a multiple of `align` (a power of two
// and a multiple of the page size), so that huge pages can back all of it;
// released with unmap_anonymous. The heap's aligned allocation writes its
// bookkeeping into fresh pages on either side of the block, and on a virtual
// machine those first touches cost several times the calls made here.
void* map_anonymous_aligned(size_t size, size_t align);
// Faults in [data, data + size) of a mapping ahead of its first writes, in one
// call: a fault per page taken from a writing loop costs far more. Only
// advice: where the system cannot, the pages fault in as they are written.
void populate_for_write(void* data, size_t size);

// A read-only map of a file is watched while it is in use: when the file
// shrinks under it, a read past the file's new end raises SIGBUS, which would
// end the process (and, in the Python module, the interpreter). A handler,
// installed with the first watch and kept for the life of the process, puts
// zero pages over the vanished part of a watched map, marks it changed and
// lets the read go on; the owner asks mapping_changed once the bytes were used
// and reports the change instead of their result. Faults at addresses that are
// not watched go to the handler that was there before (the default one ends
// the process as before). A slot id, or -1 when the system refused the handler
// or 65536 maps are watched already.
int watch_mapping(const void* data, size_t size);
// Whether a read of the watched map met the end of a file that shrank.
bool mapping_changed(int slot);
// Forgets the map; called before it is unmapped.
void unwatch_mapping(int slot);

// Makes the calling thread's first heap allocation now. The allocator sets up
// a fresh thread's own arena on its first allocation, mapping, unmapping and
// protecting memory: calls that wait for the address-space lock while any
// other thread faults pages in, and hold up every fault behind them.
void prepare_thread_allocator();

// Keeps the allocator from handing freed memory back to the system after
// every small job and faulting it in again for the next: encoders that set up
// and free their tables once per file (archives of many small files) otherwise
// spend more time in page faults, serialised in the kernel across threads,
// than compressing. Allocations of 2 MiB and more are still mapped on their
// own, and at most 16 MiB of free memory stays with each allocator arena.
// Meant for the program's start, before any thread exists.
void tune_allocator();

// Instruction-set extensions that some routines have forms for. The
// dispatch asks at every call (a load and a test), so that a test can take a
// feature away and run the narrower forms on a processor that has the wider
// ones.
enum class CpuFeature : unsigned {
  Popcnt,
  Clmul,  // carry-less multiplication, with SSSE3
  Avx2,
  Avx512Vbmi,  // with AVX-512 F and BW
};
// Whether the processor has `feature` and no test has masked it.
bool cpu_has(CpuFeature feature);

// Renames `from` to `to`, failing with AlreadyExists instead of replacing `to`.
// Where the file system refuses the no-replace flag, a non-directory is linked
// then unlinked; a directory (or a file system without hard links) is renamed
// after checking that `to` does not exist, which leaves only a short race.
IoResult<void> rename_noreplace(const std::string& from, const std::string& to);

// The same with each name relative to a directory descriptor (AT_FDCWD for
// the working directory): extraction moves entries between directories it
// holds open, so a path swapped meanwhile is never followed.
IoResult<void> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Swaps the two names atomically, each relative to a directory descriptor:
// both must exist. Unsupported where the file system cannot (EINVAL).
IoResult<void> rename_exchange_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Whether entries may be made and removed in the open directory `dir` by
// this process's effective ids; a read-only file system fails it (EROFS).
IoResult<void> writable_directory(int dir);

// The kernel's identifier of the mount holding the open file `fd`; nullopt
// where the system cannot tell. A rename never crosses mounts, even two of
// the same file system, which the device number alone does not show.
std::optional<uint64_t> mount_id(int fd);

// The process's file mode creation mask, read without changing it (where the
// system cannot tell, it is set and restored at once, which is safe only while
// no other thread creates files).
unsigned process_umask();

// The path the system last knew an open descriptor's file by; nullopt where it
// cannot tell. Only a hint, to be checked: the file may have moved since.
std::optional<std::string> descriptor_path(int fd);

// Fills `out` with bytes from the system's random source.
IoResult<void> fill_random(std::span<uint8_t> out);

// A file descriptor closed when it goes away. Standard descriptors (0 to 2)
// are never closed, so standard input or output can be held like a file.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  // Takes the descriptor out: the caller closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The names in the open directory `dir` ("." and ".." left out), in byte
// order. The directory is listed through a descriptor of its own, so `dir`
// stays as it was and may be an O_PATH descriptor.
IoResult<std::vector<std::string>> directory_names(int dir);

// How open_beneath may resolve a relative path below its directory.
enum class Beneath {
  // No symbolic link at any step.
  NoLinks,
  // Links are followed while each step stays below the directory; an absolute
  // link, or one leading out, fails.
  LinksInside,
};

// Opens `relative` (no leading '/') below the directory `dir` with open(2)'s
// `flags` and `mode`, never resolving to anything outside `dir`: the kernel's
// openat2 with RESOLVE_BENEATH where it has it, else one component at a time
// with O_NOFOLLOW | O_DIRECTORY, which then follows no link at all. A path
// that would leave `dir` fails with EXDEV, a link where none may be followed
// with ELOOP. The final component is never followed when `flags` holds
// O_NOFOLLOW or O_CREAT | O_EXCL.
IoResult<OwnedFd> open_beneath(int dir, const std::string& relative, int flags, unsigned mode, Beneath how);

}  // namespace qel::platform

namespace qel::fault_injection {

// Test seam: while alive, platform::cpu_has answers false for every feature
// in `masked`, as on a processor without them, for all threads. Seams do not
// nest: the last one made decides, and its end unmasks everything.
class MaskCpuFeatures {
 public:
  explicit MaskCpuFeatures(std::initializer_list<platform::CpuFeature> masked);
  ~MaskCpuFeatures();
  MaskCpuFeatures(const MaskCpuFeatures&) = delete;
  MaskCpuFeatures& operator=(const MaskCpuFeatures&) = delete;
};

// Test seam: while alive, platform::open_beneath takes the way it takes on
// a kernel without openat2, for all threads. Seams do not nest.
class OpenWithoutOpenat2 {
 public:
  OpenWithoutOpenat2();
  ~OpenWithoutOpenat2();
  OpenWithoutOpenat2(const OpenWithoutOpenat2&) = delete;
  OpenWithoutOpenat2& operator=(const OpenWithoutOpenat2&) = delete;
};

// Test seam: while alive, platform::rename_noreplace takes the way it takes
// on a file system that refuses the no-replace flag, and with `no_links` also
// the one for a file system without hard links, for all threads. Seams do
// not nest.
class RenameWithoutNoReplaceFlag {
 public:
  explicit RenameWithoutNoReplaceFlag(bool no_links = false);
  ~RenameWithoutNoReplaceFlag();
  RenameWithoutNoReplaceFlag(const RenameWithoutNoReplaceFlag&) = delete;
  RenameWithoutNoReplaceFlag& operator=(const RenameWithoutNoReplaceFlag&) = delete;
};

}  // namespace qel::fault_injection
