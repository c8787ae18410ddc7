// The request of CHttpClient, one for both transports: the arguments checked and converted, then the
// transport's own connect, send and read (http_client.cpp on libcurl, http_client_wininet.cpp on WinINet),
// inside the transport's own watch of the exchange where it keeps one.
#include <cstdio>
#include <new>
#include <string>

#include "platform/text.h"
#include "pushservice/http_client.h"

// Runs one HTTP exchange as a fixed sequence and turns its outcome into an error value or text.
// Connect, OpenAndSend and ReadResponse each run only while the result is still 0, so the first
// failing step's code is what EndExchange receives. A caller passes Request's result to
// RequestFailure, which pairs a nonzero code with the client's detail.
std::string HttpErrorText(const HttpError& error) {
    // The longest text is 35 characters and the NUL: 8 for "error 0x", 8 hex digits, 9 for ",
    // detail " and 10 decimal digits.
    char text[48];
    std::snprintf(text, sizeof text, "error 0x%08X, detail %u", static_cast<unsigned>(error.code),
                  static_cast<unsigned>(error.detail));
    return text;
}

std::optional<HttpError> RequestFailure(std::uint32_t result, const CHttpClient& client) {
    if (result == 0) return std::nullopt;
    return HttpError{result, client.ErrorDetail()};
}

void CHttpClient::FreeBuffers() {
    m_body.reset();
    m_bodyLength = 0;
    m_headers.reset();
    m_headersLength = 0;
}

std::uint32_t CHttpClient::Request(bool secure, const char16_t* verb, const char16_t* host, const char16_t* path,
                                   const char16_t* headers, const char16_t* body, std::uint32_t extraFlags) {
    // Host and body may be null, but headers may not: a caller without any passes an empty string.
    if (!verb || !path || !headers) {
        m_errorDetail = HTTPC_DETAIL_BAD_ARGUMENTS;
        return HTTPC_E_ARGUMENT;
    }
    try {
        const std::string verbText = platform::ToAnsiCodePage(verb);
        const std::string hostText = platform::ToAnsiCodePage(host ? host : u"");
        const std::string pathText = platform::ToAnsiCodePage(path);
        std::string headerText, bodyText;
        if (*headers) headerText = platform::ToAnsiCodePage(headers);
        if (body && *body) bodyText = platform::ToAnsiCodePage(body);

        CloseHandles();
        BeginExchange();
        std::uint32_t result = Connect(secure, hostText);
        if (result == 0)
            result = OpenAndSend(secure, verbText, pathText, headerText.empty() ? nullptr : &headerText,
                                 bodyText.empty() ? nullptr : &bodyText, extraFlags);
        if (result == 0) result = ReadResponse();
        result = EndExchange(result);
        CloseHandles();
        return result;
    } catch (const std::bad_alloc&) {
        // A failed conversion lands here too, so EndExchange can run without a BeginExchange
        // before it.
        EndExchange(0);
        CloseHandles();
        m_errorDetail = HTTPC_DETAIL_OUT_OF_MEMORY;
        return HTTPC_E_OUT_OF_MEMORY;
    }
}
