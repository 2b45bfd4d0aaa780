/*
 * Drives the update client's metadata, package and transition-file fetches against the fixture's
 * test server and compares the outcome with exact failure texts. A test stores content through
 * `updates`, may add a fault to `server` or withdraw `authorized`, and then fetches through an
 * UpdateEndpoints built on a transport from the fixture. That arrangement has to come before the
 * fetch, because the request log and the failure string are read afterwards. A metadata fetch
 * yields a verified release, which the package download then takes as its input.
 */
#include <gtest/gtest.h>

#include "tests/support/failures.h"
#include "tests/update/update_fixture.h"

namespace hvl::test {
namespace {

const std::string kManifestPath = "/updates/v1/production/manifest.json";
const std::string kSignaturePath = "/updates/v1/production/manifest.sig";

class UpdateEndpointsTest : public UpdateStandinTest {
 protected:
  // Reduces one metadata fetch to a string that can be compared: the failure text, or "(passed)"
  // when nothing is thrown. The verified release itself is dropped, so tests that need it call the
  // endpoints directly.
  std::string fetchFailure(UpdateEndpointDeadlines deadlines = {}) {
    HttpsTransport t = transport();
    UpdateEndpoints endpoints(t, deadlines);
    return failureOf([&] { endpoints.fetchApplicationRelease(verifier); });
  }
};

TEST_F(UpdateEndpointsTest, FetchesTheSignedReleaseUnderTheRequestRules) {
  updates->publish(release());
  HttpsTransport t = transport();
  VerifiedApplicationRelease verified = UpdateEndpoints(t).fetchApplicationRelease(verifier);
  EXPECT_EQ(verified.manifest.version.text(), "0.4.9+47");
  // Compares raw bytes, since the signature covers those and not the parsed values. This relies on
  // release() building the same manifest text on a second call.
  EXPECT_EQ(verified.manifestBytes, peers::UpdateService::manifestText(release()));
  // The index is evaluated only when the expectation fails, so an empty list is not read at
  // position 0.
  EXPECT_TRUE(updates->violations().empty()) << updates->violations()[0];
  auto seen = server->requests();
  // An assertion that ends the test, because the next lines index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kManifestPath);  // manifest first
  EXPECT_EQ(seen[1].path, kSignaturePath);
  for (const auto& request : seen) {
    EXPECT_EQ(request.headers.count("Accept"), 0u);
    EXPECT_EQ(request.headers.find("Cache-Control")->second, "no-cache");
    EXPECT_EQ(request.headers.find("Accept-Encoding")->second, "identity");
  }
}

TEST_F(UpdateEndpointsTest, BoundsTheMetadataBodies) {
  updates->publish(release());
  // Builds a fault for one path and lets the setter change just the fields under test; the others
  // keep their defaults.
  auto fault = [](const std::string& path, std::function<void(peers::Fault&)> set) {
    peers::Fault f;
    f.path = path;
    set(f);
    return f;
  };
  // The rows sit on both sides of the limits. A manifest of 131072 bytes is accepted for size and
  // one of 131073 is not. For the 64-byte signature, 65 bytes break the size limit, 63 pass it but
  // fail the length check, and 0 has a message of its own.
  struct Case {
    const char* label;
    peers::Fault fault;
    const char* failure;
  } cases[] = {
      {"manifest of the limit", fault(kManifestPath, [](auto& f) { f.oversize = 131072; }), "(passed)"},
      {"manifest one over, declared", fault(kManifestPath, [](auto& f) { f.oversize = 131073; }),
       "FormatException: Update metadata exceeded its size limit."},
      {"manifest one over, streamed",
       fault(kManifestPath,
             [](auto& f) {
               // The same one byte too many, but with no declared size, so the refusal has to come
               // from counting the body as it arrives.
               f.oversize = 131073;
               f.oversizeDeclared = false;
             }),
       "FormatException: Update metadata exceeded its size limit."},
      {"signature of 65", fault(kSignaturePath, [](auto& f) { f.body = std::string(65, 's'); }),
       "FormatException: Update metadata exceeded its size limit."},
      {"signature of 63", fault(kSignaturePath, [](auto& f) { f.body = std::string(63, 's'); }),
       "FormatException: Incorrect update signature length."},
      {"empty signature", fault(kSignaturePath, [](auto& f) { f.body = std::string(); }),
       "FormatException: Empty update metadata."},
      {"manifest missing", fault(kManifestPath, [](auto& f) { f.status = 404; }),
       "Bad state: Application update metadata unavailable (404)."},
      {"redirect", fault(kManifestPath, [](auto& f) { f.redirectTo = "https://elsewhere.hvl.test/m.json"; }),
       "Bad state: Unexpected redirect"},
  };
  for (const Case& c : cases) {
    // Without this, a manifest fault from an earlier row would still stop the fetch before the
    // signature is requested, and the signature rows would test nothing.
    server->clearFaults();
    server->addFault(c.fault);
    std::string failure = fetchFailure();
    // A manifest of the limit is read whole and then fails only as a manifest.
    if (std::string(c.failure) == "(passed)")
      EXPECT_EQ(failure.find("size limit"), std::string::npos) << c.label << ": " << failure;
    else
      EXPECT_EQ(failure, c.failure) << c.label;
  }
}

TEST_F(UpdateEndpointsTest, RefusesUntrustedOrAlteredReleases) {
  peers::UpdateRelease r = release();
  const std::string manifest = peers::UpdateService::manifestText(r);
  // The signature matches these exact bytes but was made with another key.
  updates->setMetadata(manifest, peers::UpdateService::signWithForeignKey(manifest));
  EXPECT_EQ(fetchFailure(), "Release signature is not trusted.");
  // Here the key is right, but the signature was made before the line end was added. One extra
  // byte is enough to give the same refusal as a foreign key.
  updates->setMetadata(manifest + "\n", peers::UpdateService::sign(manifest));
  EXPECT_EQ(fetchFailure(), "Release signature is not trusted.");
  peers::UpdateRelease older = r;
  older.version = "0.4.8+46";
  updates->publish(older);
  // An equal version is a valid release that offers nothing (the check says so).
  HttpsTransport t = transport();
  // The fetch has to succeed for this line to pass, since a refusal would throw; only the
  // candidate is absent.
  EXPECT_FALSE(UpdateEndpoints(t).fetchApplicationRelease(verifier).manifest.candidateFor(installed));
}

TEST_F(UpdateEndpointsTest, ASlowServerMeetsTheDeadline) {
  updates->publish(release());
  peers::Fault slow;
  slow.path = kManifestPath;
  // Five seconds of delay against a deadline of half a second leaves a wide margin, so a slow
  // machine does not change the outcome.
  slow.delayMicros = 5 * kMicrosPerSecond;
  server->addFault(slow);
  UpdateEndpointDeadlines deadlines;
  deadlines.metadata = kMicrosPerSecond / 2;
  // rfind from position 0 is a prefix test: the kind of failure is fixed while the rest of its
  // text may vary.
  EXPECT_EQ(fetchFailure(deadlines).rfind("TimeoutException", 0), 0u);
}

TEST_F(UpdateEndpointsTest, ALostSessionStopsTheFetch) {
  updates->publish(release());
  // The release is published and valid, so the lost authorization is the one reason to fail. The
  // empty request log then shows that the refusal came before anything was sent.
  authorized = false;
  EXPECT_EQ(fetchFailure(), "Bad state: Synchronization transport not authorized");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateEndpointsTest, StreamsThePackageAndStopsAtTheNextChunkOnCancel) {
  updates->publish(release(1 << 20));
  HttpsTransport t = transport();
  UpdateEndpoints endpoints(t);
  VerifiedApplicationRelease verified = endpoints.fetchApplicationRelease(verifier);
  std::string received;
  endpoints.streamApplicationPackage([] { return false; }, [&](std::string_view c) { received.append(c); }, installed,
                                     verified);
  // Chunks are appended in arrival order, so a lost, repeated or swapped one shows up here. The
  // expected bytes come from a second release of the same size.
  EXPECT_EQ(received, *release(1 << 20).package);

  // Shared by the predicate and the sink. The sink sets it during the first chunk, the predicate
  // answers true when next asked, and a second delivery would raise the count to 2.
  bool cancel = false;
  size_t chunks = 0;
  EXPECT_EQ(failureOf([&] {
              endpoints.streamApplicationPackage([&] { return cancel; },
                                                 [&](std::string_view) {
                                                   ++chunks;
                                                   cancel = true;
                                                 },
                                                 installed, verified);
            }),
            "Bad state: Application download cancelled.");
  EXPECT_EQ(chunks, 1u);

  // Eligibility is judged against the version passed in: the release is 0.4.9+47, so an
  // installation already at 0.4.9+47 has nothing to download, even though the release verified.
  EXPECT_EQ(failureOf([&] {
              endpoints.streamApplicationPackage([] { return false; }, [](std::string_view) {},
                                                 ApplicationVersion::parse("0.4.9+47"), verified);
            }),
            "Bad state: No eligible application update.");
}

TEST_F(UpdateEndpointsTest, CollectsTheFiveTransitionFilesInOrder) {
  // The key the files are stored under: installed version, "-to-", then incoming version. It must
  // agree with the two versions passed to the fetch below.
  const std::string identity = "0.4.8+46-to-0.4.9+47";
  // Signature files get 64 filler bytes, so a successful fetch shows that it checks their length
  // and leaves their validity to others. The other files each contain their own name.
  for (std::string_view name : UpdateEndpoints::transitionFiles)
    updates->setTransitionFile(
        identity, std::string(name),
        name.ends_with(".sig") ? std::string(64, 's') : "{\"file\":\"" + std::string(name) + "\"}");
  HttpsTransport t = transport();
  UpdateEndpoints endpoints(t);
  const ApplicationVersion incoming = ApplicationVersion::parse("0.4.9+47");
  TransitionEvidence files = endpoints.fetchWindowsTransitionEvidence(UpdateChannel::production, incoming, installed);
  ASSERT_EQ(files.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(files[i].first, UpdateEndpoints::transitionFiles[i]);
  // Stricter than the "no-cache" sent for release metadata.
  for (const auto& request : server->requests())
    EXPECT_EQ(request.headers.find("Cache-Control")->second, "no-store") << request.path;
  EXPECT_TRUE(updates->violations().empty());

  // Varies the incoming version alone; the channel and the installed version stay fixed.
  auto fetch = [&](const char* to) {
    return failureOf([&] {
      endpoints.fetchWindowsTransitionEvidence(UpdateChannel::production, ApplicationVersion::parse(to), installed);
    });
  };
  EXPECT_EQ(fetch("1.0.0+1"), "FormatException: Invalid Windows transition identity.");
  EXPECT_EQ(fetch("0.4.8+46"), "Bad state: Ineligible production Windows transition.");
  // Well formed and newer than the installed version, but nothing is stored under that identity,
  // so the server's 404 is what surfaces.
  EXPECT_EQ(fetch("0.4.9+48"), "Bad state: Windows transition evidence unavailable (404).");

  // Replaces one stored file and leaves the other four good, so the failure can be put down to
  // this length. 63 bytes count as incomplete and 65 as too large.
  updates->setTransitionFile(identity, "installation.binding.sig", std::string(63, 's'));
  EXPECT_EQ(fetch("0.4.9+47"), "FormatException: Incomplete Windows transition evidence.");
  updates->setTransitionFile(identity, "installation.binding.sig", std::string(65, 's'));
  EXPECT_EQ(fetch("0.4.9+47"), "FormatException: Windows transition evidence too large.");
}

}  // namespace
}  // namespace hvl::test
