/*
 * Entries are encoded as they are added and tensors are held back until bytes() lays out the whole
 * file, which write() then saves. Both keep the order of the calls, and a repeated key or name is
 * written again, not merged.
 */
#pragma once
// Writes small GGUF files for the tests and the benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::testing {

class GgufWriter {
 public:
  // The alignment must be above zero, because bytes() divides by it.
  explicit GgufWriter(uint32_t version = 3, uint64_t alignment = 32) : version_(version), alignment_(alignment) {}

  void add_uint32(const std::string& key, uint32_t value);
  void add_uint64(const std::string& key, uint64_t value);
  void add_int32(const std::string& key, int32_t value);
  void add_float32(const std::string& key, float value);
  void add_bool(const std::string& key, bool value);
  void add_string(const std::string& key, const std::string& value);
  void add_string_array(const std::string& key, const std::vector<std::string>& values);
  void add_int32_array(const std::string& key, const std::vector<int32_t>& values);

  // `dims[0]` is the row length; `data` holds the tensor in its stored type.
  void add_tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type, std::vector<uint8_t> data);
  void add_f32_tensor(const std::string& name, std::vector<uint64_t> dims, const std::vector<float>& values);

  std::vector<uint8_t> bytes() const;
  // Replaces an existing file; false means the stream failed to open or write.
  bool write(const std::string& path) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  uint32_t version_;
  uint64_t alignment_;
  // The number of entries in kv_, which holds them back to back and can't be counted by its size.
  uint64_t kv_count_ = 0;
  std::vector<uint8_t> kv_;
  std::vector<Tensor> tensors_;
};

}  // namespace kavrin::testing
