#pragma once
// Streams for request and response bodies: an abstract byte stream and the
// in-memory kinds the engine and its handlers use.
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvo {

class TStream {
public:
    virtual ~TStream() = default;
    virtual int64_t Size() const = 0;
    virtual int64_t Position() const = 0;
    virtual void Seek(int64_t position) = 0;
    // Reads up to n bytes from the position on; returns the number read.
    virtual size_t Read(char* buf, size_t n) = 0;
    // Writes n bytes at the position, growing the stream as needed.
    virtual void Write(const char* buf, size_t n) = 0;
    void Write(std::string_view s) { Write(s.data(), s.size()); }
};

// Bytes held in memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    int64_t Position() const override { return static_cast<int64_t>(pos_); }
    void Seek(int64_t position) override;
    size_t Read(char* buf, size_t n) override;
    void Write(const char* buf, size_t n) override;
    using TStream::Write;
    const std::string& Data() const { return data_; }

protected:
    std::string data_;
    size_t pos_ = 0;
};

// The text stream: a memory stream whose whole content is read as one text.
class TStringStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    const std::string& DataString() const { return data_; }
};

}  // namespace zuvo
