#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hvl {

// major.minor.patch+build; ordered numerically part by part.
struct ApplicationVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  int64_t build = 0;

  // FormatError "Invalid application version." for anything but the exact
  // form: four parts of 0 or 1-9 digits without a leading zero.
  static ApplicationVersion parse(std::string_view text);
  int compareTo(const ApplicationVersion& other) const;
  bool isNewerThan(const ApplicationVersion& other) const { return compareTo(other) > 0; }
  std::string text() const;
  bool operator==(const ApplicationVersion&) const = default;
};

// The version this build installs.
inline constexpr std::string_view kInstalledVersionText = "0.4.8+46";

enum class UpdateChannel { production };
enum class UpdatePlatform { windows, android };

std::string_view channelName(UpdateChannel channel);
std::string_view platformName(UpdatePlatform platform);

}  // namespace hvl
