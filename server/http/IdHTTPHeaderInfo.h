#pragma once
// Header records of one HTTP message: the fields both directions share, and the
// request's and the response's own fields. ParseHeaderLines fills the fields from
// HeaderLines; BuildHeaders makes HeaderLines from the fields.
#include <cstdint>
#include <string>

#include "server/http/IdHeaderList.h"
#include "server/http/IdInternetDate.h"

namespace zuvo {

class TIdEntityHeaderInfo {
public:
    TIdEntityHeaderInfo();
    virtual ~TIdEntityHeaderInfo() = default;
    TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
    TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;

    std::string CacheControl;
    TIdHeaderList HeaderLines{1024};
    std::string Connection;
    std::string ContentEncoding;
    std::string ContentLanguage;
    uint64_t ContentRangeEnd = 0;
    uint64_t ContentRangeStart = 0;
    std::string ContentType;
    std::string ContentVersion;
    TIdHeaderList CustomHeaders{1024};
    TDateTime Date = 0;
    TDateTime Expires = 0;
    TDateTime LastModified = 0;
    std::string Pragma;

    // Body length in bytes, -1 when unknown. Setting it also sets LengthKnown to
    // whether the value is 0 or more.
    int64_t ContentLength() const { return contentLength_; }
    void SetContentLength(int64_t value);
    bool LengthKnown() const { return lengthKnown_; }

    virtual void ParseHeaderLines();
    virtual void BuildHeaders();
    // Back to the values of a new record; keeps CustomHeaders, CacheControl,
    // Pragma and LengthKnown.
    virtual void ResetFields();

    // Copies this record's fields onto `dest` (the class library's assign).
    virtual void AssignTo(TIdEntityHeaderInfo& dest) const;
    void Assign(const TIdEntityHeaderInfo& source) { source.AssignTo(*this); }

protected:
    void EntityParse();
    void EntityBuild();
    void EntityReset();
    void EntityAssignTo(TIdEntityHeaderInfo& dest) const;

    int64_t contentLength_ = -1;
    bool lengthKnown_ = false;
};

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
public:
    TIdRequestHeaderInfo();

    std::string Accept;
    std::string AcceptCharSet;
    std::string AcceptEncoding;
    std::string AcceptLanguage;
    std::string From;
    std::string Password;  // client side; not filled by the parse
    std::string Referer;
    std::string UserAgent;
    std::string Username;  // client side; not filled by the parse
    std::string Host;
    bool BasicAuthentication = false;  // client side
    std::string ProxyConnection;       // client side

    // The request fields, then the entity fields.
    void ParseHeaderLines() override;
    void ResetFields() override;
    void AssignTo(TIdEntityHeaderInfo& dest) const override;

private:
    void RequestReset();
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
public:
    TIdResponseHeaderInfo();

    std::string Location;
    std::string Server;
    std::string ProxyConnection;  // client side
    TIdHeaderList ProxyAuthenticate;
    TIdHeaderList WWWAuthenticate;

    void ResetFields() override;

private:
    void ResponseReset();
};

}  // namespace zuvo
