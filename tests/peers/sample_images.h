#pragma once

#include <cstdint>
#include <string>

namespace hvl::peers {

// A real PNG photograph stand-in: an RGB gradient of `width` x `height` with a
// disc whose colour and place follow `seed`, so every seed gives other bytes.
std::string samplePng(int width, int height, uint32_t seed);

}  // namespace hvl::peers
