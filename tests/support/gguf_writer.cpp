/*
 * Builds a GGUF image in memory: header, key-value entries, tensor descriptions, then the aligned
 * tensor data. The add methods append encoded entries to one byte buffer and count them, while
 * tensors wait in a list, because their offsets depend on the sizes of those before them. bytes()
 * joins the two without changing either, so it can be called repeatedly and between additions.
 */
#include "support/gguf_writer.hpp"

#include <cstring>
#include <fstream>

namespace kavrin::testing {
namespace {

template <class T>
void put(std::vector<uint8_t>& out, T value) {
  // Copies the value in the host's byte order, with no padding or tag. T decides how many bytes
  // are written, so callers name it where the argument's own type could differ in width.
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

void put_string(std::vector<uint8_t>& out, const std::string& s) {
  // The length is always eight bytes and no terminator follows, so a string may be empty or hold
  // zero bytes.
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void GgufWriter::add_uint32(const std::string& key, uint32_t value) {
  // An entry is the key, a four-byte type number and the value. The count has to rise with each
  // entry, since bytes() writes it ahead of the buffer.
  put_string(kv_, key), put<uint32_t>(kv_, 4), put(kv_, value), ++kv_count_;
}
void GgufWriter::add_uint64(const std::string& key, uint64_t value) {
  put_string(kv_, key), put<uint32_t>(kv_, 10), put(kv_, value), ++kv_count_;
}
void GgufWriter::add_int32(const std::string& key, int32_t value) {
  put_string(kv_, key), put<uint32_t>(kv_, 5), put(kv_, value), ++kv_count_;
}
void GgufWriter::add_float32(const std::string& key, float value) {
  put_string(kv_, key), put<uint32_t>(kv_, 6), put(kv_, value), ++kv_count_;
}
void GgufWriter::add_bool(const std::string& key, bool value) {
  put_string(kv_, key), put<uint32_t>(kv_, 7), put<uint8_t>(kv_, value ? 1 : 0), ++kv_count_;
}
void GgufWriter::add_string(const std::string& key, const std::string& value) {
  put_string(kv_, key), put<uint32_t>(kv_, 8), put_string(kv_, value), ++kv_count_;
}
void GgufWriter::add_string_array(const std::string& key, const std::vector<std::string>& values) {
  // An array carries two type numbers, its own and its elements', then a 64-bit element count; the
  // elements follow untagged.
  put_string(kv_, key), put<uint32_t>(kv_, 9), put<uint32_t>(kv_, 8), put<uint64_t>(kv_, values.size());
  for (const auto& v : values) put_string(kv_, v);
  ++kv_count_;
}
void GgufWriter::add_int32_array(const std::string& key, const std::vector<int32_t>& values) {
  put_string(kv_, key), put<uint32_t>(kv_, 9), put<uint32_t>(kv_, 5), put<uint64_t>(kv_, values.size());
  for (int32_t v : values) put(kv_, v);
  ++kv_count_;
}

void GgufWriter::add_tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type, std::vector<uint8_t> data) {
  tensors_.push_back({name, std::move(dims), type, std::move(data)});
}

void GgufWriter::add_f32_tensor(const std::string& name, std::vector<uint64_t> dims, const std::vector<float>& values) {
  std::vector<uint8_t> data(values.size() * sizeof(float));
  std::memcpy(data.data(), values.data(), data.size());
  add_tensor(name, std::move(dims), 0, std::move(data));
}

std::vector<uint8_t> GgufWriter::bytes() const {
  std::vector<uint8_t> out;
  put<uint32_t>(out, 0x46554747);
  put<uint32_t>(out, version_);
  put<uint64_t>(out, tensors_.size());
  uint64_t kv_count = kv_count_;
  std::vector<uint8_t> kv = kv_;
  // Only an alignment other than 32 is stated in the file. It goes into the local copies, so
  // repeated calls don't add the entry twice.
  if (alignment_ != 32) {
    put_string(kv, "general.alignment"), put<uint32_t>(kv, 4), put<uint32_t>(kv, static_cast<uint32_t>(alignment_));
    ++kv_count;
  }
  put<uint64_t>(out, kv_count);
  out.insert(out.end(), kv.begin(), kv.end());
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const Tensor& t : tensors_) {
    put_string(out, t.name);
    put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) put(out, d);
    put(out, t.type);
    put(out, offset);
    offsets.push_back(offset);
    // Rounds up to the next multiple: with alignment 32, 40 bytes of data move the next offset on
    // by 64.
    offset += (t.data.size() + alignment_ - 1) / alignment_ * alignment_;
  }
  // No padding after the last tensor: the file ends with its data.
  if (!tensors_.empty()) offset = offsets.back() + tensors_.back().data.size();
  // Offsets count from the data section, so that section must start aligned too: 150 bytes of
  // header grow to 160 at alignment 32.
  out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, 0);
  size_t data_start = out.size();
  out.resize(data_start + offset, 0);
  for (size_t i = 0; i < tensors_.size(); ++i)
    if (!tensors_[i].data.empty()) std::memcpy(out.data() + data_start + offsets[i], tensors_[i].data.data(), tensors_[i].data.size());
  return out;
}

bool GgufWriter::write(const std::string& path) const {
  std::vector<uint8_t> data = bytes();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace kavrin::testing
