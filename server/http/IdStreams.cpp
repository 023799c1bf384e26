#include "server/http/IdStreams.h"

#include <algorithm>
#include <cstring>

namespace zuvo {

void TMemoryStream::Seek(int64_t position) {
    pos_ = static_cast<size_t>(std::clamp<int64_t>(position, 0, static_cast<int64_t>(data_.size())));
}

size_t TMemoryStream::Read(char* buf, size_t n) {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

void TMemoryStream::Write(const char* buf, size_t n) {
    if (pos_ == data_.size()) {
        data_.append(buf, n);
    } else {
        if (pos_ + n > data_.size()) data_.resize(pos_ + n);
        std::memcpy(data_.data() + pos_, buf, n);
    }
    pos_ += n;
}

}  // namespace zuvo
