/*
 * Checks SHA-256 over text, streamed pieces and files, the test for a well-formed digest, and the
 * hex and base64 conversions. The text hash is first held against published values, and the file
 * and digest tests then use it as their reference.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/file_hash.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 streamed;
  // This is the known vector of one million letters a. A piece of 1000 bytes is 15 blocks of 64
  // plus 40 bytes, so pieces also end inside a block.
  for (int i = 0; i < 1000; ++i) streamed.update(std::string(1000, 'a'));
  EXPECT_EQ(streamed.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileHashEqualsWholeContentAcrossBlocks) {
  test::TempDir dir;
  std::string content;
  content.reserve(3 * 1048576 + 17);
  // The 17 extra bytes leave a last part that fills no 64-byte block. The pattern repeats every
  // 251 bytes, a prime, so it does not line up with reads in powers of two, and a block skipped or
  // read twice would change the digest.
  for (size_t i = 0; i < 3 * 1048576 + 17; ++i) content += char(i * 131 % 251);
  test::writeFile(dir / "big.bin", content);
  test::writeFile(dir / "empty.bin", "");
  EXPECT_EQ(sha256File(dir / "big.bin"), sha256Hex(content));
  EXPECT_EQ(sha256File(dir / "empty.bin"), sha256Hex(""));
}

TEST(Sha256, FileHashRefusesLinksAndMissingFiles) {
  test::TempDir dir;
  test::writeFile(dir / "real.bin", "x");
  std::filesystem::create_symlink(dir / "real.bin", dir / "link.bin");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  test::writeFile(dir / "real" / "inner.bin", "y");
  struct Case {
    const char* name;
    const char* message;
  };
  // A folder gets the same message as a missing file. The file linked/inner.bin is plain itself
  // but lies behind a linked folder, so it is refused for where it resolves.
  for (const Case& c :
       {Case{"link.bin", "Required file missing or linked"}, Case{"missing.bin", "Required file missing or linked"},
        Case{"real", "Required file missing or linked"},
        Case{"linked/inner.bin", "File resolves outside expected location"}}) {
    try {
      sha256File(dir / c.name);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

TEST(Digest, OnlyLowercaseHexOfSixtyFourCharacters) {
  const std::string digest = sha256Hex("abc");
  std::string upper = digest;
  for (char& c : upper) c = char(toupper(c));
  EXPECT_TRUE(isDigest(digest));
  EXPECT_TRUE(isDigest(Json(digest)));
  EXPECT_FALSE(isDigest(upper));
  EXPECT_FALSE(isDigest(digest.substr(1)));
  EXPECT_FALSE(isDigest(digest + "0"));
  EXPECT_FALSE(isDigest(digest + "\n"));
  // One space plus 63 digits makes 64 characters, so the length is right and the space alone is
  // refused.
  EXPECT_FALSE(isDigest(" " + digest.substr(1)));
  EXPECT_FALSE(isDigest(Json(42)));
}

TEST(Encoding, HexAndBase64RoundTripAndRefuseMalformedText) {
  // The length is given because the text starts with a NUL, where a plain C string would end.
  const std::string bytes("\x00\xff\x10 hello", 9);
  EXPECT_EQ(hexEncode(bytes), "00ff102068656c6c6f");
  // Decoding takes capital and small digits alike, while encoding writes small ones.
  EXPECT_EQ(hexDecode("00FF102068656c6c6f"), bytes);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), std::string(c.plain));
  }
  // The text Zh== would give the same byte as Zg== but has a stray bit set in the unused part, so
  // one value keeps one spelling. Missing padding, a line feed and the URL alphabet are refused
  // too.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm-v", "=Zm9"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  // Plain base64 would write these bytes as +/8=, so both replaced characters are covered, and the
  // padding stays.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8=");
}

}  // namespace
}  // namespace hvl
