/*
 * Loads the model file into memory in three stages: the whole file is read as bytes, inflated as
 * one zlib stream, and parsed by RecordReader, which walks the record with a single cursor and
 * throws on any read past its end. decode_model reads the sections in a fixed order, so where the
 * reader stops after one section is where the next one begins. Each stage's error is wrapped with
 * the file path and the stage, so a failure names both the file and the step that broke.
 */
#include "server/model_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/error.h"
#include "support/log.h"
#include "support/utf8.h"

namespace vela_local::server {

using support::Error;

namespace {

constexpr std::string_view kTarget = "vela_local::server";

// A count is not trusted before its entries are actually there.
constexpr uint64_t kMaxPreallocatedEntries = 4096;

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("reading model file " + path.string(), Error(std::strerror(errno)));
  // Reads every byte up to end of file into memory at once.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("reading model file " + path.string(), Error(std::strerror(errno)));
  return bytes;
}

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> data) : data_(data) {}

  uint64_t read_u64() {
    const auto bytes = take(8);
    uint64_t value = 0;
    // Bytes are little-endian: the loop starts at the last byte, so byte 0 ends up least
    // significant; 01 00 00 00 00 00 00 00 reads as 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<size_t>(i)];
    return value;
  }

  int32_t read_i32() {
    const auto bytes = take(4);
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[static_cast<size_t>(i)];
    // The unsigned bits are reinterpreted as two's complement, so FF FF FF FF reads as -1.
    return static_cast<int32_t>(value);
  }

  std::span<const uint8_t> read_bytes() {
    const uint64_t length = read_u64();
    // The length is checked while still 64-bit, so a huge length is rejected before the cast to
    // size_t could shorten it.
    if (length > data_.size() - position_) throw Error("unexpected end of data");
    return take(static_cast<size_t>(length));
  }

  std::string read_string() {
    const auto bytes = read_bytes();
    std::string text(bytes.begin(), bytes.end());
    if (!support::is_valid_utf8(text)) throw Error("string not valid UTF-8");
    return text;
  }

  // Calls `read_entry` count times, after reserving room for at most 4096 entries.
  template <typename Container, typename ReadEntry>
  void read_entries(Container& container, ReadEntry read_entry) {
    const uint64_t count = read_u64();
    // A count of a billion reserves only 4096 slots; the loop still runs count times, and the
    // first entry missing from the data throws in take().
    container.reserve(static_cast<size_t>(std::min(count, kMaxPreallocatedEntries)));
    for (uint64_t i = 0; i < count; ++i) read_entry();
  }

 private:
  std::span<const uint8_t> take(size_t size) {
    // Compares against the bytes remaining instead of adding to position_, so no sum can overflow;
    // position_ never passes data_.size().
    if (size > data_.size() - position_) throw Error("unexpected end of data");
    const auto bytes = data_.subspan(position_, size);
    position_ += size;
    return bytes;
  }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

}  // namespace

std::vector<uint8_t> inflate_zlib(std::span<const uint8_t> compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw Error("cannot initialise zlib");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  // Starts at four times the input, at least 4096 bytes: 1000 compressed bytes get 4096, doubled
  // to 8192 once those are filled.
  std::vector<uint8_t> out(std::max<size_t>(compressed.size() * 4, 4096));
  stream.next_in = const_cast<Bytef*>(compressed.data());
  // avail_in is 32-bit, so larger inputs are handed over in chunks of at most UINT32_MAX; fed
  // counts the bytes given to zlib so far.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size(), UINT32_MAX));
  size_t fed = stream.avail_in;
  for (;;) {
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - stream.total_out, UINT32_MAX));
    if (stream.avail_in == 0 && fed < compressed.size()) {
      stream.next_in = const_cast<Bytef*>(compressed.data() + fed);
      stream.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size() - fed, UINT32_MAX));
      fed += stream.avail_in;
    }
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible; it is fatal just when all input has been
    // consumed, otherwise the loop grows the buffer or feeds more input and tries again.
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == compressed.size()) {
      throw Error("corrupt zlib stream: it ends before its final block and checksum");
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      throw Error(std::string("corrupt zlib stream: ") + (stream.msg ? stream.msg : "unknown error"));
    }
  }
  if (stream.avail_in != 0 || fed != compressed.size()) throw Error("extra bytes after the end of the zlib stream");
  out.resize(stream.total_out);
  return out;
}

CompressedModel decode_model(std::span<const uint8_t> record) {
  RecordReader reader(record);
  CompressedModel model;
  reader.read_entries(model.id_to_token, [&] {
    const int32_t id = reader.read_i32();
    // The id is read in its own statement first because the order in which function arguments are
    // evaluated is unspecified; insert_or_assign lets a later duplicate id replace an earlier one.
    model.id_to_token.insert_or_assign(id, reader.read_string());
  });
  reader.read_entries(model.token_to_id, [&] {
    // Read into a local so the string is taken from the data before the id that follows it.
    std::string token = reader.read_string();
    model.token_to_id.insert_or_assign(std::move(token), reader.read_i32());
  });
  reader.read_entries(model.bpe_codes, [&] {
    std::string first = reader.read_string();
    std::string second = reader.read_string();
    model.bpe_codes.insert_or_assign(tokenizer::Bigram{std::move(first), std::move(second)}, reader.read_i32());
  });
  // Duplicate strings collapse into one set entry.
  reader.read_entries(model.vocab, [&] { model.vocab.insert(reader.read_string()); });
  const auto bytes = reader.read_bytes();
  model.model_bytes.assign(bytes.begin(), bytes.end());
  return model;
}

CompressedModel load_model(const std::filesystem::path& model_dir) {
  const auto path = model_dir / kModelFileName;
  CompressedModel model;
  {
    const std::vector<uint8_t> compressed = read_whole_file(path);
    std::vector<uint8_t> record;
    try {
      record = inflate_zlib(compressed);
    } catch (const Error& e) {
      throw Error("decompressing model file " + path.string(), e);
    }
    try {
      model = decode_model(record);
    } catch (const Error& e) {
      throw Error("decoding model file " + path.string(), e);
    }
  }
  support::log::info(kTarget, "Model loaded");
  return model;
}

}  // namespace vela_local::server
