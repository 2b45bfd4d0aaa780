#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <QPointer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/library_sort.h"
#include "app/core/plant.h"
#include "app/core/ui/home_shell.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace hvl {

// An entry's primary whole-plant photograph and its file.
struct LibraryPhoto {
  Photo photo;
  QString file;
};

// What the Library tab needs of the home screen. All run on the UI thread.
struct LibraryTabHooks {
  // The current generation of entries and their index.
  std::function<HomeEntries()> entries;
  // The thumbnail photograph of an entry; none when it has none.
  std::function<std::optional<LibraryPhoto>(const Plant& entry)> thumbnailOf;
  // A row was chosen.
  std::function<void(const Plant& entry)> openDetail;
  // The add button: the add view in place of the list.
  std::function<void()> enterAddMode;
};

// Thumbnails decoded at 144 pixels wide off the UI thread, kept by photo id
// (with its file and time, so a replaced file is decoded again).
class ThumbnailCache : public QObject {
  Q_OBJECT

 public:
  explicit ThumbnailCache(QObject* parent = nullptr) : QObject(parent) {}
  // The decoded picture, a null pixmap for a file that cannot be loaded, or
  // none while it is being decoded (ready() follows).
  std::optional<QPixmap> get(const Photo& photo, const QString& file);
  int pending() const { return _pending; }

 signals:
  void ready(const QString& key);

 private:
  static QString keyOf(const Photo& photo, const QString& file);
  QHash<QString, QPixmap> _done;
  QHash<QString, bool> _running;
  int _pending = 0;
};

// A 60 x 60 rounded square: the entry's primary whole-plant photograph
// cropped to fill, or a plant placeholder.
class LibraryThumbnail : public QWidget {
  Q_OBJECT

 public:
  LibraryThumbnail(ThumbnailCache* cache, std::optional<Photo> photo, QString file, QWidget* parent = nullptr);
  bool showsPhoto() const { return !_picture.isNull(); }
  QSize pictureSize() const { return _picture.size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap _picture;
  QString _key;
};

// The Library tab: the search row, the count line and the grouped list of the
// home screen's entries, laid out wide (a table under group headings) from
// 740 logical pixels on, else as cards of collapsible sections. Headings and
// rows are made as they come near the visible part of the list (a screenful
// at a time), so a redraw costs what is shown, not the library's size.
class LibraryTab : public QWidget {
  Q_OBJECT

 public:
  static constexpr int wideBreakpoint = 740;

  LibraryTab(LibraryTabHooks hooks, QWidget* parent = nullptr);

  // Redraws the list from the entries and the search text.
  void rebuild();
  bool isWide() const { return _wide; }
  ThumbnailCache* thumbnails() const { return _cache; }
  // Section states by key, as the user left them.
  const std::map<QString, bool>& sectionStates() const { return _sectionOpen; }

  QWidget* plantRow(const Plant& entry, bool wide);
  QWidget* thumbnail(const Plant& entry);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // A heading or a row still to be made.
  struct PendingItem {
    enum Kind { groupHeading, subgroupHeading, row } kind;
    QString text;
    const Plant* entry = nullptr;
  };
  // Items to be made into one layout, in order, from `insertAt` on. They go
  // in pages of a few dozen, so adding some lays out the last page and the
  // list of pages, not every item made so far.
  struct Fill {
    QPointer<QWidget> container;
    QVBoxLayout* layout = nullptr;
    int insertAt = 0;
    bool wide = false;
    std::vector<PendingItem> items;
    size_t next = 0;
    QVBoxLayout* page = nullptr;
    int onPage = 0;
    QPointer<QWidget> last;  // the last item made
  };

  void buildWide(const LibraryListing& listing, QVBoxLayout* into);
  void buildNarrow(const LibraryListing& listing, const std::string& query, QVBoxLayout* into);
  bool sectionStartsOpen(const QString& key, const std::string& query) const;
  Fill& addFill(QWidget* container, QVBoxLayout* layout, bool wide);
  // Makes up to `budget` items of the shown fills from `first` on, in order.
  void fillInOrder(size_t first, int budget);
  void makeItems(Fill& fill, int count);
  // After the list has been laid out: more items where the made ones end
  // within a screenful below the visible part.
  void scheduleFill();
  void fillVisible();
  // Hides a replaced list and deletes it over the next turns of the event loop.
  void discard(QWidget* old, std::vector<QPointer<QWidget>> pages, size_t rows);
  void discardSlice();

  LibraryTabHooks _hooks;
  QLineEdit* _search;
  QToolButton* _addButton;
  QLabel* _countLine;
  QWidget* _header;
  QScrollArea* _scroll;
  QWidget* _holder;  // the scroll area's widget; holds the shown list
  QWidget* _list = nullptr;
  ThumbnailCache* _cache;
  std::map<QString, bool> _sectionOpen;
  std::vector<std::unique_ptr<Fill>> _fills;  // in list order
  bool _fillScheduled = false;
  // What the shown list was made from.
  std::string _shownQuery;
  // The generation of entries the shown list was made from: its rows point
  // into that list.
  uint64_t _shownGeneration = 0;
  std::vector<QPointer<QWidget>> _pages;  // of the shown list, as made
  size_t _madeRows = 0;
  std::deque<QPointer<QWidget>> _discarded;
  bool _discarding = false;
  bool _wide = false;
};

}  // namespace hvl
