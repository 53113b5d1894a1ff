// The GGUF header reader over any file: the bytes go to an in-memory file
// that is mapped the way a model file is.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/llm/gguf.hpp"
#include "platform/llm/mapped_file.hpp"

using namespace kavrin::llm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  auto file = MappedFile::open("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!file.ok() || !file->map().ok()) return 0;
  auto gguf = GgufFile::parse(*file);
  if (!gguf.ok()) return 0;
  // Every tensor the reader accepts lies inside the file.
  for (const auto& t : gguf->tensors()) {
    if (t.data < file->data() || t.data + t.bytes > file->data() + file->size()) __builtin_trap();
    (void)t.elements();
  }
  for (const auto& [key, value] : gguf->metadata()) {
    (void)gguf->get_uint(key);
    (void)gguf->get_string(key);
  }
  return 0;
}
