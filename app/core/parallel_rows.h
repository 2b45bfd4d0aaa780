#pragma once

#include <sys/mman.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/core/sql_row.h"

namespace hvl {

// Decodes rows into records while the caller goes on reading. Reads of a whole
// library are split into chunks that a few threads decode: decoding the JSON
// costs far more than stepping the statement. Decoding is pure, so the result
// and the first error (in row order) are those of a sequential pass. Small
// reads, and records that decode cheaply (no JSON), never start a thread.
template <class T>
struct DecodesSlowly : std::false_type {};

template <class T>
struct FromSqlRow {
  T operator()(const SqlRow& row) const { return T::fromRow(row); }
};

// Whole pages of their own for the records a thread decodes: they are emptied
// into the result and freed at once, and from the heap they would leave holes
// under the records' own texts, kept resident for the life of the process.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
    void* at = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(at);
  }
  void deallocate(T* at, size_t n) { ::munmap(at, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// Row: what the reading thread keeps of one stepped row; Decode turns one into a record.
template <class T, class Row = SqlRow, class Decode = FromSqlRow<T>>
class RowDecoder {
 public:
  static constexpr size_t kChunk = 512;

  RowDecoder() { _chunk.reserve(kChunk); }
  ~RowDecoder() { stop(); }
  RowDecoder(const RowDecoder&) = delete;
  RowDecoder& operator=(const RowDecoder&) = delete;

  void add(Row row) {
    _chunk.push_back(std::move(row));
    if (DecodesSlowly<T>::value && _chunk.size() == kChunk) dispatch();
  }

  std::vector<T> finish() {
    if (_threads.empty()) {
      std::vector<T> out;
      out.reserve(_chunk.size());
      startChunk(_chunk);
      for (const Row& row : _chunk) out.push_back(Decode()(row));
      finishChunk(out.data(), out.size());
      return out;
    }
    if (!_chunk.empty()) dispatch();
    stop();
    size_t total = 0;
    for (size_t i = 0; i < _results.size(); ++i) {
      if (_errors[i]) std::rethrow_exception(_errors[i]);
      total += _results[i].size();
    }
    std::vector<T> out;
    out.reserve(total);
    for (Part& part : _results)
      for (T& record : part) out.push_back(std::move(record));
    return out;
  }

 private:
  // What a decoder does before the rows of one chunk, all decoded on one
  // thread, and with their records once all are decoded.
  static void startChunk(const std::vector<Row>& rows) {
    if constexpr (requires { Decode::startChunk(rows); }) Decode::startChunk(rows);
  }
  static void finishChunk(T* records, size_t count) {
    if constexpr (requires { Decode::finishChunk(records, count); }) Decode::finishChunk(records, count);
  }

  void dispatch() {
    {
      std::lock_guard lock(_mutex);
      _queue.emplace_back(_results.size(), std::move(_chunk));
      _results.emplace_back();
      _errors.emplace_back();
    }
    _chunk = {};
    _chunk.reserve(kChunk);
    _wake.notify_one();
    const size_t workers = std::min<size_t>(4, std::max(2u, std::thread::hardware_concurrency()) - 1);
    if (_threads.size() < workers) _threads.emplace_back([this] { work(); });
  }

  void work() {
    std::unique_lock lock(_mutex);
    for (;;) {
      _wake.wait(lock, [this] { return _done || !_queue.empty(); });
      if (_queue.empty()) return;
      auto [index, rows] = std::move(_queue.front());
      _queue.pop_front();
      lock.unlock();
      Part part;
      std::exception_ptr error;
      try {
        part.reserve(rows.size());
        startChunk(rows);
        for (const Row& row : rows) part.push_back(Decode()(row));
        finishChunk(part.data(), part.size());
      } catch (...) {
        error = std::current_exception();
      }
      // Freed here, as soon as decoded, so the reading thread's next chunks
      // can reuse the room (rows share a few large buffers, not many small ones).
      rows = {};
      lock.lock();
      _results[index] = std::move(part);
      _errors[index] = error;
    }
  }

  void stop() {
    {
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _wake.notify_all();
    for (std::thread& t : _threads)
      if (t.joinable()) t.join();
  }

  std::vector<Row> _chunk;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::pair<size_t, std::vector<Row>>> _queue;
  using Part = std::vector<T, PageAllocator<T>>;
  std::vector<Part> _results;
  std::vector<std::exception_ptr> _errors;
  std::vector<std::thread> _threads;
  bool _done = false;
};

}  // namespace hvl
