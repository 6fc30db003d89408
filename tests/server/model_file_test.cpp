/*
 * Tests decoding of the model record, zlib inflation and loading of a model directory. The record
 * holds id-to-token pairs, token-to-id pairs, BPE pair codes, the vocabulary and the raw model
 * bytes, in that order, each led by a 64-bit little-endian count. Strings are a 64-bit length
 * followed by bytes, and ids are 32-bit integers. decode_model rebuilds a CompressedModel from
 * these bytes, and its errors are compared through Error::plain().
 */
#include "server/model_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/error.h"
#include "testing/fixtures.h"

namespace vela_local::server {
namespace {

using support::Error;

// Builds records field by field in the file's little-endian layout.
struct Record {
  std::vector<uint8_t> bytes;
  // Appends the value least significant byte first.
  Record& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Record& i32(int32_t v) {
    // Converts to unsigned before shifting, so a negative id keeps its two's-complement bytes.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  // A string is its length as a u64, then its raw bytes, with no terminator.
  Record& str(std::string_view s) {
    u64(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

std::string decode_error(const std::vector<uint8_t>& bytes) {
  try {
    decode_model(bytes);
  } catch (const Error& e) {
    return e.plain();
  }
  return "no error";
}

TEST(ModelRecord, DecodesTheSingleTokenExample) {
  Record r;
  r.u64(1).i32(0).str("a");      // id_to_token
  r.u64(1).str("a").i32(0);      // token_to_id
  r.u64(0);                      // bpe_codes
  r.u64(1).str("a");             // vocab
  r.u64(0);                      // model bytes
  // 21 bytes for id_to_token, 21 for token_to_id, 8 for bpe_codes, 17 for vocab and 8 for the
  // empty model bytes make 75.
  ASSERT_EQ(r.bytes.size(), 75u);
  const CompressedModel model = decode_model(r.bytes);
  EXPECT_EQ(model.id_to_token, (IdToToken{{0, "a"}}));
  EXPECT_EQ(model.token_to_id, (TokenToId{{"a", 0}}));
  EXPECT_TRUE(model.bpe_codes.empty());
  EXPECT_EQ(model.vocab, (std::unordered_set<std::string>{"a"}));
  EXPECT_TRUE(model.model_bytes.empty());
}

TEST(ModelRecord, AllEmptyAndTrailingBytesIgnored) {
  // Five zero counts of 8 bytes each are a complete empty record; bytes after it are not read.
  std::vector<uint8_t> zeros(40, 0);
  const CompressedModel model = decode_model(zeros);
  EXPECT_TRUE(model.id_to_token.empty() && model.token_to_id.empty() && model.vocab.empty());
  zeros.insert(zeros.end(), {1, 2, 3});
  EXPECT_NO_THROW(decode_model(zeros));
}

// Maps keep the last value given for a repeated key, and the set keeps one copy of "v"; bpe codes
// are keyed by the token pair.
TEST(ModelRecord, LaterDuplicatesWin) {
  Record r;
  r.u64(2).i32(7).str("x").i32(7).str("y");
  r.u64(2).str("t").i32(1).str("t").i32(2);
  r.u64(2).str("a").str("b").i32(5).str("a").str("b").i32(3);
  r.u64(2).str("v").str("v");
  r.u64(3).bytes.insert(r.bytes.end(), {9, 8, 7});
  const CompressedModel model = decode_model(r.bytes);
  EXPECT_EQ(model.id_to_token.at(7), "y");
  EXPECT_EQ(model.token_to_id.at("t"), 2);
  EXPECT_EQ((model.bpe_codes.at({"a", "b"})), 3);
  EXPECT_EQ(model.vocab.size(), 1u);
  EXPECT_EQ(model.model_bytes, (std::vector<uint8_t>{9, 8, 7}));
}

// Counts and lengths larger than the data left, an id missing its bytes and a missing fifth count
// all fail with the same message; 0xC3 followed by 0x28 is not valid UTF-8.
TEST(ModelRecord, DamagedRecordsFail) {
  struct Case {
    const char* name;
    Record record;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"count beyond the entries present", Record().u64(1ULL << 60).i32(0).str("a"),
                   "unexpected end of data"});
  cases.push_back({"string length beyond the data", Record().u64(1).i32(0).u64(1ULL << 62), "unexpected end of data"});
  cases.push_back({"id cut short", Record().u64(1).i32(0).str("a").u64(1).str("a"), "unexpected end of data"});
  cases.push_back({"invalid UTF-8", Record().u64(1).i32(0).str("\xC3\x28"), "string not valid UTF-8"});
  cases.push_back({"count cut short", Record().u64(0).u64(0).u64(0).u64(0), "unexpected end of data"});
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.record.bytes), c.error) << c.name;
}

// Compresses at zlib level 6 into a buffer sized by compressBound, then trims it to the size
// actually written.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), data.size(), 6);
  out.resize(size);
  return out;
}

// A single complete stream inflates back to all 100000 bytes; a trailing byte, a cut or altered
// Adler-32 trailer, uncompressed data and empty input each throw.
TEST(Zlib, InflatesOneStreamAndRejectsAnythingElse) {
  const std::vector<uint8_t> data(100000, 'x');
  std::vector<uint8_t> stream = compress(data);
  EXPECT_EQ(inflate_zlib(stream), data);

  std::vector<uint8_t> trailing = stream;
  trailing.push_back(0);
  EXPECT_THROW(inflate_zlib(trailing), Error);

  std::vector<uint8_t> short_stream(stream.begin(), stream.end() - 2);  // Adler-32 cut
  EXPECT_THROW(inflate_zlib(short_stream), Error);

  std::vector<uint8_t> bad_checksum = stream;
  bad_checksum.back() ^= 1;
  EXPECT_THROW(inflate_zlib(bad_checksum), Error);

  EXPECT_THROW(inflate_zlib(data), Error);  // not a zlib stream at all
  EXPECT_THROW(inflate_zlib({}), Error);
}

// The vocabulary counts all three tokens, <UNKNOW> included, and the hex 0102 becomes the model
// bytes 1, 2.
TEST(LoadModel, ReadsAFileWrittenByTheTool) {
  testing::TempDir dir;
  const auto model_dir = testing::make_model(
      dir.path(), R"({"tokens": ["<UNKNOW>", "a", "Ġb"], "bpe_codes": [["a", "b", 4]], "model": {"type": "raw", "hex": "0102"}})");
  const CompressedModel model = load_model(model_dir);
  EXPECT_EQ(model.id_to_token.at(2), "Ġb");
  EXPECT_EQ(model.token_to_id.at("a"), 1);
  EXPECT_EQ((model.bpe_codes.at({"a", "b"})), 4);
  EXPECT_EQ(model.vocab.size(), 3u);
  EXPECT_EQ(model.model_bytes, (std::vector<uint8_t>{1, 2}));
}

// An empty directory has no vela.model; plain() names the path, while detailed() also carries the
// system message.
TEST(LoadModel, MissingFileNamesTheSystemError) {
  testing::TempDir dir;
  try {
    load_model(dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.plain(), "reading model file " + (dir.path() / "vela.model").string());
    EXPECT_NE(e.detailed().find("No such file or directory"), std::string::npos);
  }
}

}  // namespace
}  // namespace vela_local::server
