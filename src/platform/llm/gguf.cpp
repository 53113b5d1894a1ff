/*
 * Parses the header, metadata and tensor table of a GGUF model file held in a memory mapping, and
 * refuses it at the first inconsistency. A bounds-checked cursor moves through the bytes in file
 * order: counts, key/value pairs, then tensor records, whose offsets can be resolved only once the
 * end of the table is known. Tensor data is not copied: each record points into the mapping, which
 * must therefore outlive any use of those pointers. The lookup functions then serve metadata and
 * tensors by name.
 */
#include "platform/llm/gguf.hpp"

#include <cstring>
#include <limits>

namespace kavrin::llm {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
constexpr uint32_t kMaxDims = 4;
constexpr uint64_t kMaxArrayDepth = 4;

// Keeps pos_ <= size_ at all times, so remaining() cannot wrap below zero. Each check compares a
// wanted length with remaining() instead of adding it to pos_, which could overflow. It does not
// own the bytes, and copying it gives an independent read position.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  template <class T>
  Result<T> read(const char* what) {
    if (remaining() < sizeof(T)) return make_error(std::string("file ends inside ") + what);
    T value;
    // Values in the file need not be aligned for T, so they are copied out bytewise rather than
    // read through a cast pointer. The bytes are taken in the machine's own order.
    std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

  Result<std::string> read_string(const char* what) {
    KAVRIN_TRY(length, read<uint64_t>(what));
    // Checked before the string is built, so a corrupt length cannot cause a huge allocation.
    if (length > remaining()) return make_error(std::string("length of ") + what + " runs past the end of the file");
    std::string s(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return s;
  }

  Status skip(uint64_t bytes, const char* what) {
    if (bytes > remaining()) return make_error(std::string(what) + " runs past the end of the file");
    pos_ += static_cast<size_t>(bytes);
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

uint64_t scalar_size(GgufValueType type) {
  switch (type) {
    case GgufValueType::UInt8: case GgufValueType::Int8: case GgufValueType::Bool: return 1;
    case GgufValueType::UInt16: case GgufValueType::Int16: return 2;
    case GgufValueType::UInt32: case GgufValueType::Int32: case GgufValueType::Float32: return 4;
    case GgufValueType::UInt64: case GgufValueType::Int64: case GgufValueType::Float64: return 8;
    // Zero marks strings and arrays, whose elements vary in size; skip_array relies on this to
    // choose between one jump and a walk.
    default: return 0;
  }
}

bool known_value_type(uint32_t t) { return t <= static_cast<uint32_t>(GgufValueType::Float64); }

Status skip_array(Cursor& c, uint64_t depth);

// Widens each integer to 64 bits, keeping signedness, and each float to double, so the getters
// need to tell apart only a few stored types.
Result<GgufValue> read_value(Cursor& c, GgufValueType type) {
  switch (type) {
    case GgufValueType::UInt8: { KAVRIN_TRY(v, c.read<uint8_t>("a value")); return GgufValue(uint64_t{v}); }
    case GgufValueType::UInt16: { KAVRIN_TRY(v, c.read<uint16_t>("a value")); return GgufValue(uint64_t{v}); }
    case GgufValueType::UInt32: { KAVRIN_TRY(v, c.read<uint32_t>("a value")); return GgufValue(uint64_t{v}); }
    case GgufValueType::UInt64: { KAVRIN_TRY(v, c.read<uint64_t>("a value")); return GgufValue(v); }
    case GgufValueType::Int8: { KAVRIN_TRY(v, c.read<int8_t>("a value")); return GgufValue(int64_t{v}); }
    case GgufValueType::Int16: { KAVRIN_TRY(v, c.read<int16_t>("a value")); return GgufValue(int64_t{v}); }
    case GgufValueType::Int32: { KAVRIN_TRY(v, c.read<int32_t>("a value")); return GgufValue(int64_t{v}); }
    case GgufValueType::Int64: { KAVRIN_TRY(v, c.read<int64_t>("a value")); return GgufValue(v); }
    case GgufValueType::Float32: { KAVRIN_TRY(v, c.read<float>("a value")); return GgufValue(double{v}); }
    case GgufValueType::Float64: { KAVRIN_TRY(v, c.read<double>("a value")); return GgufValue(v); }
    case GgufValueType::Bool: {
      KAVRIN_TRY(v, c.read<uint8_t>("a value"));
      if (v > 1) return make_error("boolean value is neither 0 nor 1");
      return GgufValue(v == 1);
    }
    case GgufValueType::String: { KAVRIN_TRY(s, c.read_string("a string value")); return GgufValue(std::move(s)); }
    case GgufValueType::Array: break;  // handled by read_any
  }
  return make_error("unknown value type " + std::to_string(static_cast<uint32_t>(type)));
}

Status skip_array(Cursor& c, uint64_t depth) {
  // The outermost array has depth 0, so four levels are accepted and a fifth is refused. This
  // bounds the recursion on a crafted or damaged file.
  if (depth >= kMaxArrayDepth) return make_error("arrays nested too deeply");
  KAVRIN_TRY(elem, c.read<uint32_t>("an array type"));
  KAVRIN_TRY(count, c.read<uint64_t>("an array length"));
  if (!known_value_type(elem)) return make_error("unknown array element type " + std::to_string(elem));
  auto type = static_cast<GgufValueType>(elem);
  if (uint64_t size = scalar_size(type)) {
    // Dividing avoids overflow in count * size: 2^62 elements of 4 bytes would multiply to 0 and
    // pass a plain comparison.
    if (count > c.remaining() / size) return make_error("array runs past the end of the file");
    return c.skip(count * size, "array");
  }
  // Strings and arrays need at least 8 bytes each, which bounds the loop.
  if (count > c.remaining() / 8) return make_error("array runs past the end of the file");
  for (uint64_t i = 0; i < count; ++i) {
    if (type == GgufValueType::String) {
      KAVRIN_TRY(length, c.read<uint64_t>("a string length"));
      KAVRIN_CHECK(c.skip(length, "string in an array"));
    } else {
      KAVRIN_CHECK(skip_array(c, depth + 1));
    }
  }
  return {};
}

Result<GgufValue> read_any(Cursor& c, GgufValueType type) {
  if (type != GgufValueType::Array) return read_value(c, type);
  // Reads the element type and count from a copy, leaving c at the array header, because
  // skip_array reads that header again while validating and passing over the contents. Only the
  // type and count are kept, not the elements.
  Cursor peek = c;
  KAVRIN_TRY(elem, peek.read<uint32_t>("an array type"));
  KAVRIN_TRY(count, peek.read<uint64_t>("an array length"));
  KAVRIN_CHECK(skip_array(c, 0));
  return GgufValue(GgufArray{static_cast<GgufValueType>(elem), count});
}

// Subtracting one flips the lowest set bit and those below it: 64 & 63 is 0, but 48 & 47 is 32.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

uint64_t GgufTensor::elements() const {
  // Yields 1 when dims is empty, though parse refuses a tensor without dimensions.
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;  // checked against overflow when read
  return n;
}

Result<GgufFile> GgufFile::parse(const MappedFile& file) {
  Cursor c(file.data(), file.size());
  KAVRIN_TRY(magic, c.read<uint32_t>("the header"));
  if (magic != kMagic) return make_error("not a GGUF file (bad magic)");
  GgufFile out;
  KAVRIN_TRY(version, c.read<uint32_t>("the header"));
  if (version != 2 && version != 3) return make_error("unsupported GGUF version " + std::to_string(version));
  out.version_ = version;
  KAVRIN_TRY(tensor_count, c.read<uint64_t>("the header"));
  KAVRIN_TRY(kv_count, c.read<uint64_t>("the header"));
  // A key/value pair takes at least 12 bytes and a tensor record at least 24.
  if (kv_count > c.remaining() / 12) return make_error("metadata count exceeds the file size");
  if (tensor_count > c.remaining() / 24) return make_error("tensor count exceeds the file size");

  for (uint64_t i = 0; i < kv_count; ++i) {
    KAVRIN_TRY(key, c.read_string("a metadata key"));
    KAVRIN_TRY(type, c.read<uint32_t>("a metadata type"));
    if (!known_value_type(type)) return make_error("metadata '" + key + "' has unknown type " + std::to_string(type));
    KAVRIN_TRY(value, read_any(c, static_cast<GgufValueType>(type)));
    // emplace leaves the first entry in place and reports false on a repeated key.
    if (!out.metadata_.emplace(key, std::move(value)).second) return make_error("metadata key '" + key + "' appears twice");
  }

  // Must come before the tensor records, whose offsets are checked against it. Zero is refused,
  // since the alignment is used as a divisor below. The value must be stored as an unsigned
  // integer; without the key, the default stays.
  if (const GgufValue* a = out.find("general.alignment")) {
    const uint64_t* v = std::get_if<uint64_t>(a);
    if (!v || !is_power_of_two(*v) || *v > (1u << 20)) return make_error("general.alignment is not a power of two");
    out.alignment_ = *v;
  }

  for (uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensor t;
    KAVRIN_TRY(name, c.read_string("a tensor name"));
    t.name = std::move(name);
    KAVRIN_TRY(n_dims, c.read<uint32_t>("a tensor record"));
    if (n_dims == 0 || n_dims > kMaxDims) return make_error("tensor '" + t.name + "' has " + std::to_string(n_dims) + " dimensions");
    uint64_t elements = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
      KAVRIN_TRY(dim, c.read<uint64_t>("a tensor record"));
      if (dim == 0) return make_error("tensor '" + t.name + "' has an empty dimension");
      // The zero check above makes this division valid.
      if (elements > std::numeric_limits<uint64_t>::max() / dim) return make_error("tensor '" + t.name + "' is too large");
      elements *= dim;
      t.dims.push_back(dim);
    }
    KAVRIN_TRY(type, c.read<uint32_t>("a tensor record"));
    KAVRIN_TRY(offset, c.read<uint64_t>("a tensor record"));
    t.type = type;
    t.offset = offset;
    auto info = tensor_type_info(type);
    if (!info) return make_error("tensor '" + t.name + "' has unsupported type " + tensor_type_name(type));
    // Blocks do not span rows. Since the first dimension is a whole number of blocks, so is the
    // total, and the division below is exact. With blocks of 32 elements in 18 bytes, dimensions
    // 64 and 2 give 128 elements, 4 blocks and 72 bytes.
    if (t.dims[0] % info->block_elements != 0)
      return make_error("tensor '" + t.name + "' has a row length that is not a multiple of its block size");
    uint64_t blocks = elements / info->block_elements;
    if (blocks > std::numeric_limits<uint64_t>::max() / info->block_bytes) return make_error("tensor '" + t.name + "' is too large");
    t.bytes = blocks * info->block_bytes;
    if (offset % out.alignment_ != 0) return make_error("tensor '" + t.name + "' is not aligned");
    // Stores the index the tensor will get from the push_back below, so the two must stay in this
    // order. An index stays valid when the vector grows; a pointer would not.
    if (!out.by_name_.emplace(t.name, out.tensors_.size()).second) return make_error("tensor '" + t.name + "' appears twice");
    out.tensors_.push_back(std::move(t));
  }

  // Rounds the end of the table up to the alignment: position 1000 with alignment 32 gives 1024.
  uint64_t data_start = (c.position() + out.alignment_ - 1) / out.alignment_ * out.alignment_;
  if (data_start > file.size() && !out.tensors_.empty()) return make_error("file ends before the tensor data");
  // Without tensors the file may end before the rounded start, and the size is then zero instead
  // of a wrapped subtraction.
  uint64_t data_size = data_start <= file.size() ? file.size() - data_start : 0;
  for (GgufTensor& t : out.tensors_) {
    // Offsets count from data_start. The first test keeps the subtraction from wrapping, and
    // offset plus size is never computed, as it could overflow. With 128 bytes of data, offset 96
    // and size 64 fail because only 32 remain.
    if (t.offset > data_size || t.bytes > data_size - t.offset)
      return make_error("data of tensor '" + t.name + "' runs past the end of the file");
    t.data = file.data() + data_start + t.offset;
  }
  return out;
}

const GgufValue* GgufFile::find(const std::string& key) const {
  auto it = metadata_.find(key);
  return it == metadata_.end() ? nullptr : &it->second;
}

const GgufTensor* GgufFile::tensor(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &tensors_[it->second];
}

Result<uint64_t> GgufFile::get_uint(const std::string& key) const {
  const GgufValue* v = find(key);
  if (!v) return make_error("metadata '" + key + "' is missing");
  if (auto* u = std::get_if<uint64_t>(v)) return *u;
  // A signed value is accepted if it is not negative, so the integer type chosen by the writer of
  // the file does not matter.
  if (auto* i = std::get_if<int64_t>(v); i && *i >= 0) return static_cast<uint64_t>(*i);
  return make_error("metadata '" + key + "' is not a non-negative integer");
}

// Accepts integers too; those beyond 2^53 may be rounded.
Result<double> GgufFile::get_float(const std::string& key) const {
  const GgufValue* v = find(key);
  if (!v) return make_error("metadata '" + key + "' is missing");
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* u = std::get_if<uint64_t>(v)) return static_cast<double>(*u);
  if (auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  return make_error("metadata '" + key + "' is not a number");
}

Result<std::string> GgufFile::get_string(const std::string& key) const {
  const GgufValue* v = find(key);
  if (!v) return make_error("metadata '" + key + "' is missing");
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return make_error("metadata '" + key + "' is not a string");
}

}  // namespace kavrin::llm
