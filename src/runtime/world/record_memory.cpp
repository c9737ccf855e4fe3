#include "runtime/world/record_memory.hpp"

#include <cstdint>
#include <functional>
#include <new>

namespace tamsel {

namespace {

// Blocks start on this boundary, and the layout is worked out from it.
constexpr std::size_t kBlockAlign = alignof(std::max_align_t);

std::size_t AlignUp(std::size_t n, std::size_t align) { return (n + align - 1) & ~(align - 1); }

bool Within(const void* p, const std::byte* base, std::size_t size) {
  const std::less<const void*> before;
  return base != nullptr && !before(p, base) && before(p, base + size);
}

void* HeapAllocate(std::size_t n, std::size_t align) {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n);
  return ::operator new(n, std::align_val_t(align));
}

// Unsized deletes: clang declares the sized ones only with -fsized-deallocation.
void HeapFree(void* p, std::size_t /*n*/, std::size_t align) {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t(align));
  }
}

// Where the next request of n bytes aligned to align lands, counted from a
// base aligned to kBlockAlign with `used` bytes taken; npos when the block
// does not serve such requests at all.
constexpr std::size_t kNotInBlock = static_cast<std::size_t>(-1);
std::size_t Place(std::size_t used, std::size_t n, std::size_t align) {
  if (n == 0 || align > kBlockAlign) return kNotInBlock;
  return AlignUp(used, align);
}

// The resource behind a stored record: bytes handed out in order from one
// block until the record is built and the block sealed; from then on, heap
// memory. Memory inside the block is given back only with the block.
class BlockResource final : public json::memory_resource {
 public:
  BlockResource(std::size_t size, BlockResource** self)
      : base_(size == 0 ? nullptr : static_cast<std::byte*>(::operator new(size, std::align_val_t(kBlockAlign)))),
        size_(size) {
    *self = this;
  }
  ~BlockResource() override {
    if (base_ != nullptr) ::operator delete(base_, std::align_val_t(kBlockAlign));
  }
  BlockResource(const BlockResource&) = delete;
  BlockResource& operator=(const BlockResource&) = delete;

  void Seal() { sealed_ = true; }
  std::size_t size() const { return size_; }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (!sealed_) {
      const std::size_t at = Place(used_, n, align);
      if (at != kNotInBlock && at <= size_ && n <= size_ - at) {
        used_ = at + n;
        return base_ + at;
      }
    }
    return HeapAllocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (Within(p, base_, size_)) return;
    HeapFree(p, n, align);
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::byte* const base_;
  const std::size_t size_;
  std::size_t used_ = 0;
  bool sealed_ = false;
};

// Counts what a record would take of a block, handing out real memory so
// that the record can be built: from a scratch area kept per thread, or the
// heap past its end.
class MeasuringResource final : public json::memory_resource {
 public:
  MeasuringResource() : scratch_(Scratch()) {}
  ~MeasuringResource() override {
    // The next measure on this thread gets room for a record this big.
    if (used_ > scratch_.size && used_ <= kMaxScratch) {
      scratch_.bytes.reset(new (std::align_val_t(kBlockAlign)) std::byte[used_]);
      scratch_.size = used_;
    }
  }
  MeasuringResource(const MeasuringResource&) = delete;
  MeasuringResource& operator=(const MeasuringResource&) = delete;

  std::size_t used() const { return used_; }

 private:
  struct Area {
    struct Free {
      void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(kBlockAlign)); }
    };
    std::unique_ptr<std::byte[], Free> bytes;
    std::size_t size = 0;
  };
  static constexpr std::size_t kMaxScratch = std::size_t{1} << 20;
  static Area& Scratch() {
    thread_local Area area;
    return area;
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    const std::size_t at = Place(used_, n, align);
    if (at == kNotInBlock) return HeapAllocate(n, align);
    used_ = at + n;
    if (used_ <= scratch_.size) return scratch_.bytes.get() + at;
    return HeapAllocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (Within(p, scratch_.bytes.get(), scratch_.size)) return;
    HeapFree(p, n, align);
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  Area& scratch_;
  std::size_t used_ = 0;
};

// Hands the shared_ptr's control block out of the record's storage, and
// keeps that storage alive for as long as the control block is.
template <class T>
struct StorageAllocator {
  using value_type = T;

  explicit StorageAllocator(json::storage_ptr sp) : storage(std::move(sp)) {}
  template <class U>
  StorageAllocator(const StorageAllocator<U>& other) : storage(other.storage) {}

  T* allocate(std::size_t n) { return static_cast<T*>(storage->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) { storage->deallocate(p, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const StorageAllocator<U>& other) const {
    return storage.get() == other.storage.get();
  }

  json::storage_ptr storage;
};

// The one way a record is laid out, so that measuring and building agree:
// the control block first, then the copy.
std::shared_ptr<json::object> Lay(const json::object& fields, const json::storage_ptr& sp) {
  return std::allocate_shared<json::object>(StorageAllocator<json::object>(sp), fields, sp);
}

}  // namespace

std::size_t CompactRecordBytes(const json::object& fields) {
  MeasuringResource measure;
  {
    std::shared_ptr<json::object> laid = Lay(fields, json::storage_ptr(&measure));
  }
  return measure.used();
}

std::size_t RecordBytes(const json::object& record) {
  if (const auto* block = dynamic_cast<const BlockResource*>(record.storage().get())) return block->size();
  return CompactRecordBytes(record);
}

std::shared_ptr<json::object> CompactRecord(const json::object& fields) {
  BlockResource* block = nullptr;
  json::storage_ptr sp = json::make_shared_resource<BlockResource>(CompactRecordBytes(fields), &block);
  std::shared_ptr<json::object> record = Lay(fields, sp);
  block->Seal();
  return record;
}

}  // namespace tamsel
