/*
 * Pins down how a release gets from signed bytes to an offered package: version parsing and order,
 * the manifest's rules, the signature check and the configured publisher key. Most tests start
 * from baseManifest(), change one thing and compare the exact failure text, so rewording a message
 * or reordering two checks can break them. ApplicationReleaseVerifier joins the parts, as it
 * checks sizes, then the signature, and parses the manifest last.
 */
#include <gtest/gtest.h>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/update/application_release_verifier.h"
#include "tests/peers/update_service.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

using peers::UpdateService;
using test::failureOf;

// Four numbers are required, as in 0.4.8+46. A part may be 0 but has no leading zero, so 08 and 01
// are refused, and no sign or surrounding space is accepted. The largest part shown is 999999999;
// 1000000000, with ten digits, is too long.
TEST(ApplicationVersion, ParsesOnlyTheExactForm) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.4.8+46", true},  {"0.0.0+0", true},   {"999999999.0.0+1", true},   {"0.4.08+1", false}, {"1.0.0", false},
      {" 1.0.0+1", false}, {"1.0.0+1 ", false}, {"1000000000.0.0+0", false}, {"-1.0.0+0", false}, {"1.0.0.1", false},
      {"1..0+1", false},   {"", false},         {"+1.0.0+0", false},         {"1.0.0+01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { ApplicationVersion::parse(c.text); }),
              c.valid ? "(passed)" : "FormatException: Invalid application version.")
        << c.text;
  }
  EXPECT_EQ(ApplicationVersion::parse("0.4.8+46").text(), "0.4.8+46");
}

// The pairs are chosen so that comparing text would go wrong: "100" sorts before "46" and "10"
// before "9", yet both are the greater numbers. An earlier part outweighs all later ones, so
// 1.0.0+0 beats 0.999.999+999, and an equal version is not newer.
TEST(ApplicationVersion, OrdersNumericallyPartByPart) {
  auto v = [](const char* text) { return ApplicationVersion::parse(text); };
  EXPECT_TRUE(v("0.4.8+100").isNewerThan(v("0.4.8+46")));
  EXPECT_TRUE(v("0.4.10+0").isNewerThan(v("0.4.9+99")));
  EXPECT_TRUE(v("1.0.0+0").isNewerThan(v("0.999.999+999")));
  EXPECT_FALSE(v("0.4.8+46").isNewerThan(v("0.4.8+46")));
  EXPECT_EQ(v("0.4.8+46").compareTo(v("0.4.8+46")), 0);
  EXPECT_LT(v("0.4.8+45").compareTo(v("0.4.8+46")), 0);
}

// A manifest that passes as it stands. The digest in capitals and the mixed case in the path are
// deliberate inputs for the check of the parsed values further down.
Json baseManifest() {
  return Json::parse(R"({"schema":1,"application":"hortavel","channel":"production","version":"0.4.9+47",
    "published_at":"2025-03-01T08:00:00.000Z","release_notes":"Notes",
    "packages":{"windows":{"path":"Builds/App-1.ZIP","size_bytes":10,"sha256":")" +
                     std::string(64, 'A') + R"("}}})");
}

// Parses without a signature, so the text returned is about the manifest's own rules.
std::string parseFailure(const std::string& bytes) {
  return failureOf([&] { ApplicationUpdateManifest::parse(bytes, UpdateChannel::production); });
}

// Each case changes one thing of a good manifest; the first failed rule speaks.
TEST(ApplicationUpdateManifest, RefusesWithTheFirstFailedRule) {
  // Several rows sit on a limit. Notes of 16000 characters pass and 16001 do not. A date needs
  // three decimals, and six are accepted when the last three are not all zero: .000001Z passes,
  // .000000Z is refused because .000Z already says the same. The schema may be written 1.0, unlike
  // a package size, which must be a whole number in its notation too.
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
    const char* failure;
  } cases[] = {
      {"schema 1.0", [](Json& m) { m["schema"] = 1.0; }, "(passed)"},
      {"schema 2", [](Json& m) { m["schema"] = 2; }, "FormatException: Unsupported release manifest."},
      {"application", [](Json& m) { m["application"] = "other"; }, "FormatException: Unsupported release manifest."},
      {"channel", [](Json& m) { m["channel"] = "beta"; }, "FormatException: Release channel mismatch."},
      {"notes missing", [](Json& m) { m.erase("release_notes"); }, "FormatException: Invalid release manifest fields."},
      {"notes 16000", [](Json& m) { m["release_notes"] = std::string(16000, 'n'); }, "(passed)"},
      {"notes 16001", [](Json& m) { m["release_notes"] = std::string(16001, 'n'); },
       "FormatException: Invalid release manifest fields."},
      {"packages array", [](Json& m) { m["packages"] = Json::array(); },
       "FormatException: Invalid release manifest fields."},
      {"bad version", [](Json& m) { m["version"] = "1.0.0"; }, "FormatException: Invalid application version."},
      {"no millis", [](Json& m) { m["published_at"] = "2025-03-01T08:00:00Z"; },
       "FormatException: Publication date must use canonical UTC."},
      {"offset", [](Json& m) { m["published_at"] = "2025-03-01T08:00:00.000+00:00"; },
       "FormatException: Publication date must use canonical UTC."},
      {"zero micros", [](Json& m) { m["published_at"] = "2025-03-01T08:00:00.000000Z"; },
       "FormatException: Publication date must use canonical UTC."},
      {"micros", [](Json& m) { m["published_at"] = "2025-03-01T08:00:00.000001Z"; }, "(passed)"},
      {"no packages", [](Json& m) { m["packages"] = Json::object(); },
       "FormatException: Release contains no packages."},
      {"other platform",
       [](Json& m) {
         // The right side copies the windows entry before the assignment replaces packages, so the
         // entry itself stays good and just its platform name is wrong.
         m["packages"] = {{"linux", m["packages"]["windows"]}};
       },
       "FormatException: Unsupported release platform."},
      {"platform not object", [](Json& m) { m["packages"]["windows"] = "x"; },
       "FormatException: Unsupported release platform."},
      {"android ok",
       [](Json& m) {
         // Added beside the windows entry, to show that two platforms may share a manifest. The
         // path ends in .apk here; the same ending under windows is refused in the package table
         // below.
         m["packages"]["android"] = {{"path", "a.apk"}, {"size_bytes", 1}, {"sha256", std::string(64, 'b')}};
       },
       "(passed)"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one change is all that separates the text from a passing
    // manifest.
    Json manifest = baseManifest();
    c.change(manifest);
    EXPECT_EQ(parseFailure(jsonText(manifest)), c.failure) << c.label;
  }
  // The size is judged before the content: 131073 spaces are reported as a wrong size, not as
  // broken JSON. The largest accepted size, 131072, is tried with the verifier below.
  EXPECT_EQ(parseFailure(""), "FormatException: Invalid release manifest size.");
  EXPECT_EQ(parseFailure(std::string(131073, ' ')), "FormatException: Invalid release manifest size.");
  EXPECT_EQ(parseFailure("[1]"), "FormatException: Invalid release manifest structure.");
  EXPECT_NE(parseFailure("{not json"), "(passed)");
  // One value per key: a repeated key is refused, not resolved to its last value.
  std::string repeated = jsonText(baseManifest());
  // Position 1 lies just behind the opening brace, so "beta" comes before the good "production". A
  // reader that kept the last value would pass this text, which is why the refusal proves that
  // repeats are noticed.
  repeated.insert(1, R"("channel":"beta",)");
  EXPECT_EQ(parseFailure(repeated), "FormatException: Invalid JSON in release manifest.");
  std::string nested = jsonText(baseManifest());
  // The searched text is 11 characters long: nine for the quoted name, one colon, one brace. The
  // insertion thus lands just inside the windows object and repeats a key one level further down.
  // It relies on jsonText writing no spaces.
  const size_t windows = nested.find(R"("windows":{)") + 11;
  nested.insert(windows, R"("size_bytes":1,)");
  EXPECT_EQ(parseFailure(nested), "FormatException: Invalid JSON in release manifest.");
}

TEST(ApplicationUpdateManifest, ChecksEachPackageField) {
  // The limits are met from both sides. A path of 236 letters plus ".zip" makes 240 characters and
  // passes, 241 is refused. A size of 2147483648 bytes passes, one more does not, and 10.0 fails
  // although its value is whole. The digest needs 64 hexadecimal digits, so 63 of them or a 'g'
  // are refused.
  struct Case {
    Json value;
    const char* key;
    const char* failure;
  } cases[] = {
      {"a//b.zip", "path", "FormatException: Unsafe application package path."},
      {"./b.zip", "path", "FormatException: Unsafe application package path."},
      {"a/../b.zip", "path", "FormatException: Unsafe application package path."},
      {"-b.zip", "path", "FormatException: Unsafe application package path."},
      {"b.zip.txt", "path", "FormatException: Unsafe application package path."},
      {"b.apk", "path", "FormatException: Unsafe application package path."},
      {std::string(236, 'a') + ".zip", "path", "(passed)"},
      {std::string(237, 'a') + ".zip", "path", "FormatException: Unsafe application package path."},
      {0, "size_bytes", "FormatException: Invalid application package size."},
      {-1, "size_bytes", "FormatException: Invalid application package size."},
      {10.5, "size_bytes", "FormatException: Invalid application package size."},
      {10.0, "size_bytes", "FormatException: Invalid application package size."},
      {2147483648LL, "size_bytes", "(passed)"},
      {2147483649LL, "size_bytes", "FormatException: Invalid application package size."},
      {std::string(63, 'a'), "sha256", "FormatException: Invalid application package digest."},
      {std::string(64, 'g'), "sha256", "FormatException: Invalid application package digest."},
  };
  for (const Case& c : cases) {
    Json manifest = baseManifest();
    manifest["packages"]["windows"][c.key] = c.value;
    EXPECT_EQ(parseFailure(jsonText(manifest)), c.failure) << c.key << " " << c.value.dump();
  }
  auto parsed = ApplicationUpdateManifest::parse(jsonText(baseManifest()), UpdateChannel::production);
  ASSERT_EQ(parsed.packages.size(), 1u);
  EXPECT_EQ(parsed.packages[0].second.path, "Builds/App-1.ZIP");
  // The manifest gave the digest as capital A; parsing turns it into lower case, so it can be
  // compared with a computed digest in that form. The path above keeps its case.
  EXPECT_EQ(parsed.packages[0].second.sha256, std::string(64, 'a'));
}

// A missing candidate is an empty result, not a failure. It happens when the installed version
// equals the offered 0.4.9+47, and also when the release is newer but has a package for android
// alone.
TEST(ApplicationUpdateManifest, OffersOnlyANewerWindowsPackage) {
  auto parsed = ApplicationUpdateManifest::parse(jsonText(baseManifest()), UpdateChannel::production);
  EXPECT_TRUE(parsed.candidateFor(ApplicationVersion::parse("0.4.8+46")));
  EXPECT_FALSE(parsed.candidateFor(ApplicationVersion::parse("0.4.9+47")));
  Json androidOnly = baseManifest();
  androidOnly["packages"] = {{"android", {{"path", "a.apk"}, {"size_bytes", 1}, {"sha256", std::string(64, 'b')}}}};
  EXPECT_FALSE(ApplicationUpdateManifest::parse(jsonText(androidOnly), UpdateChannel::production)
                   .candidateFor(ApplicationVersion::parse("0.4.8+46")));
}

// The failure texts show the order of the checks. An empty or oversized manifest is refused for
// its size even though the 64-byte signature is made up, and a signature of 63 or 65 bytes is
// refused for its length before any question of trust. One added space leaves the JSON's meaning
// alone but breaks the signature, since it covers bytes and not content.
TEST(ApplicationReleaseVerifier, TrustsOnlyThePublishersSignatureOverTheExactBytes) {
  ApplicationReleaseVerifier verifier(UpdateChannel::production, UpdateService::publicKey());
  const std::string manifest = jsonText(baseManifest());
  auto verify = [&](const std::string& bytes, const std::string& signature) {
    return failureOf([&] { verifier.verify(bytes, signature); });
  };
  EXPECT_EQ(verify(manifest, UpdateService::sign(manifest)), "(passed)");
  EXPECT_EQ(verify(manifest, UpdateService::signWithForeignKey(manifest)), "Release signature is not trusted.");
  EXPECT_EQ(verify(manifest + " ", UpdateService::sign(manifest)), "Release signature is not trusted.");
  EXPECT_EQ(verify(manifest, UpdateService::sign(manifest).substr(0, 63)), "Invalid release signature.");
  EXPECT_EQ(verify(manifest, UpdateService::sign(manifest) + "x"), "Invalid release signature.");
  EXPECT_EQ(verify("", std::string(64, 's')), "Invalid signed manifest bytes.");
  EXPECT_EQ(verify(std::string(131073, ' '), std::string(64, 's')), "Invalid signed manifest bytes.");
  // A manifest of the largest size with a good signature passes the trust
  // checks and fails only as a manifest.
  const std::string largest =
      manifest.substr(0, manifest.size() - 1) + std::string(131072 - manifest.size(), ' ') + "}";
  // With a manifest of 300 bytes the sum would be 299 + 130772 spaces + 1 brace = 131072. The
  // spaces stand before the closing brace, where JSON allows them, so the text still parses as the
  // same manifest.
  ASSERT_EQ(largest.size(), 131072u);
  EXPECT_EQ(verify(largest, UpdateService::sign(largest)), "(passed)");
  // Signed but not JSON: the decoder's refusal, after the signature held.
  EXPECT_NE(verify("not json", UpdateService::sign("not json")).find("FormatException"), std::string::npos);

  auto release = verifier.verify(manifest, UpdateService::sign(manifest));
  // The bytes are kept exactly as they were signed, so they can be stored and verified again
  // later; writing the parsed manifest out anew might not give the same bytes.
  EXPECT_EQ(release.manifestBytes, manifest);
  EXPECT_EQ(release.manifest.version.text(), "0.4.9+47");
}

// The constructor throws, so no verifier object comes into being with such a key. A wrong length
// and an unset key have separate messages.
TEST(ApplicationReleaseVerifier, RefusesMalformedAndUnsetKeys) {
  EXPECT_EQ(failureOf([] { ApplicationReleaseVerifier(UpdateChannel::production, std::string(31, 'k')); }),
            "Invalid trusted publisher key.");
  EXPECT_EQ(failureOf([] { ApplicationReleaseVerifier(UpdateChannel::production, std::string(32, '\0')); }),
            "Publisher key is not configured.");
}

// The key is given as text, 64 hexadecimal digits for 32 bytes, in either case. Unlike the
// verifier's constructor, parse answers a bad key with an empty result and does not throw.
TEST(ApplicationUpdateConfiguration, NeedsAWellFormedNonZeroKey) {
  EXPECT_FALSE(ApplicationUpdateConfiguration::parse(std::string(64, '0')));
  EXPECT_FALSE(ApplicationUpdateConfiguration::parse(std::string(63, 'a')));
  EXPECT_FALSE(ApplicationUpdateConfiguration::parse(std::string(64, 'g')));
  auto configured = ApplicationUpdateConfiguration::parse(std::string(64, 'A'));
  ASSERT_TRUE(configured);
  // The version is not part of the argument but belongs to the build, so this line has to change
  // together with the application's version.
  EXPECT_EQ(configured->installedVersion.text(), "0.4.8+46");
  // The development build trusts the stand-in's publisher.
  auto built = ApplicationUpdateConfiguration::parse();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->verifier.publicKey(), UpdateService::publicKey());
}

}  // namespace
}  // namespace hvl
