#pragma once

#include <QString>

#include <string_view>

namespace hvl::ui {

// Our texts are UTF-8; Qt's are UTF-16.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace hvl::ui
