/*
 * Implements a memory stream over a std::string and a spool stream that keeps bytes in memory
 * until a write would pass its limit, then moves them to a file and appends there. Both clamp Seek
 * to 0..Size.
 */
#include "server/http/IdStreams.h"

#include <algorithm>
#include <cstring>

#include "platform/SpoolFile.h"

namespace zuvo {

void TMemoryStream::Seek(int64_t position) {
    pos_ = static_cast<size_t>(std::clamp<int64_t>(position, 0, static_cast<int64_t>(data_.size())));
}

size_t TMemoryStream::Read(char* buf, size_t n) {
    // Seek and Write keep pos_ at most the size, so this never underflows; at the end it reads 0
    // bytes.
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

void TMemoryStream::Write(const char* buf, size_t n) {
    if (pos_ == data_.size()) {
        data_.append(buf, n);
    } else {
        // A write in the middle overwrites and grows the string only for the bytes past its end.
        if (pos_ + n > data_.size()) data_.resize(pos_ + n);
        std::memcpy(data_.data() + pos_, buf, n);
    }
    pos_ += n;
}

TSpoolStream::TSpoolStream(std::string folder, size_t memoryLimit)
    : folder_(std::move(folder)), memoryLimit_(memoryLimit) {}

TSpoolStream::~TSpoolStream() = default;

void TSpoolStream::Seek(int64_t position) { pos_ = std::clamp<int64_t>(position, 0, size_); }

size_t TSpoolStream::Read(char* buf, size_t n) {
    size_t got;
    if (file_) {
        got = file_->ReadAt(pos_, buf, n);
    } else {
        got = std::min(n, memory_.size() - static_cast<size_t>(pos_));
        std::memcpy(buf, memory_.data() + pos_, got);
    }
    pos_ += static_cast<int64_t>(got);
    return got;
}

void TSpoolStream::Write(const char* buf, size_t n) {
    if (n == 0) return;
    // Spills on the write that would pass the limit: the memory bytes go to the file at offset 0,
    // and the swap with an empty string frees their capacity.
    if (!file_ && memory_.size() + n > memoryLimit_) {
        auto file = std::make_unique<plat::SpoolFile>(folder_);
        file->WriteAt(0, memory_.data(), memory_.size());
        file_ = std::move(file);
        std::string().swap(memory_);
    }
    if (file_) file_->WriteAt(size_, buf, n);
    else memory_.append(buf, n);
    size_ += static_cast<int64_t>(n);
}

std::string TSpoolStream::ReadAll() {
    std::string out(static_cast<size_t>(size_), '\0');
    Seek(0);
    out.resize(Read(out.data(), out.size()));
    return out;
}

std::string TSpoolStream::TakeMemoryData() {
    std::string out;
    out.swap(memory_);
    if (!file_) size_ = pos_ = 0;
    return out;
}

}  // namespace zuvo
