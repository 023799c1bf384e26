#pragma once
// Streams for request and response bodies: an abstract byte stream, the
// in-memory kinds the engine and its handlers use, and the spooled kind that
// holds a request body of any size.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {
class SpoolFile;
}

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

// Bytes in memory up to a size, beyond it in a private temporary file without
// a name (0600, gone with the stream): a large body costs disk, not memory,
// and is held once. Writes append; reads go from the position on.
class TSpoolStream : public TStream {
public:
    // `folder` is where the file goes once the bytes pass `memoryLimit`.
    TSpoolStream(std::string folder, size_t memoryLimit);
    ~TSpoolStream() override;
    int64_t Size() const override { return size_; }
    int64_t Position() const override { return pos_; }
    void Seek(int64_t position) override;
    size_t Read(char* buf, size_t n) override;
    // Appends, whatever the position; raises plat::EOSError when the file
    // cannot be made or written.
    void Write(const char* buf, size_t n) override;
    using TStream::Write;
    // The bytes, while they are all in memory.
    bool InMemory() const { return !file_; }
    const std::string& MemoryData() const { return memory_; }
    // Takes the bytes held in memory (the stream is then empty).
    std::string TakeMemoryData();
    // Every byte, read from the start.
    std::string ReadAll();

private:
    std::string folder_;
    size_t memoryLimit_;
    std::string memory_;
    std::unique_ptr<plat::SpoolFile> file_;
    int64_t size_ = 0;
    int64_t pos_ = 0;
};

}  // namespace zuvo
