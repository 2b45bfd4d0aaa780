#pragma once

#include <QPixmap>

namespace hvl {

// The square application logo with rounded corners (the packaged icon, or a
// drawn leaf when the asset is missing).
QPixmap homeLogo(int size);

}  // namespace hvl
