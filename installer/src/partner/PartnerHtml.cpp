#include "PartnerHtml.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cwctype>

namespace VeldInstaller {

namespace {

std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'&': out += L"&amp;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text between tags may hold entities; they are decoded so that escaping does not show them twice.
std::wstring DecodeEntities(const std::wstring& text) {
  static const struct {
    const wchar_t* name;
    wchar_t c;
  } kNamed[] = {{L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&#39;", L'\''},
                {L"&apos;", L'\''}, {L"&nbsp;", L'\u00a0'}, {L"&copy;", L'\u00a9'}, {L"&reg;", L'\u00ae'}};
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == L'&') {
      for (const auto& entity : kNamed) {
        std::wstring name = entity.name;
        if (text.compare(i, name.size(), name) == 0) {
          out += entity.c;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The value of an attribute in a tag's text ("a href='x' class=y"), empty when absent.
std::wstring AttributeOf(const std::wstring& tag, const std::wstring& name) {
  const std::wstring lower = Lower(tag);
  for (size_t at = lower.find(name); at != std::wstring::npos; at = lower.find(name, at + 1)) {
    if (at == 0 || !std::iswspace(lower[at - 1])) continue;
    size_t i = at + name.size();
    while (i < tag.size() && std::iswspace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != L'=') continue;
    ++i;
    while (i < tag.size() && std::iswspace(tag[i])) ++i;
    if (i >= tag.size()) return std::wstring();
    if (tag[i] == L'"' || tag[i] == L'\'') {
      size_t end = tag.find(tag[i], i + 1);
      return DecodeEntities(tag.substr(i + 1, end == std::wstring::npos ? std::wstring::npos : end - i - 1));
    }
    size_t end = i;
    while (end < tag.size() && !std::iswspace(tag[end]) && tag[end] != L'>') ++end;
    return DecodeEntities(tag.substr(i, end - i));
  }
  return std::wstring();
}

}  // namespace

bool IsWebAddress(const std::wstring& address) {
  if (!boost::algorithm::istarts_with(address, L"https://") && !boost::algorithm::istarts_with(address, L"http://"))
    return false;
  for (wchar_t c : address)
    if (c <= L' ' || c == 0x7f || c == L'"' || c == L'\'' || c == L'<' || c == L'>' || c == L'\\') return false;
  const size_t host = address.find(L"://") + 3;
  return host < address.size() && address[host] != L'/';
}

std::wstring SanitizePartnerHtml(const std::wstring& text) {
  // The offer's document comes from outside: what lies past the bound is not shown, and the whole
  // text is lower-cased once, so that the work grows with its length and not with its tags.
  const std::wstring html = text.substr(0, kMaxPartnerHtmlLength);
  const std::wstring lowered = Lower(html);
  std::wstring out;
  int openLinks = 0;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != L'<') {
      size_t next = html.find(L'<', i);
      out += Escape(DecodeEntities(html.substr(i, next == std::wstring::npos ? std::wstring::npos : next - i)));
      i = next == std::wstring::npos ? html.size() : next;
      continue;
    }
    size_t end = html.find(L'>', i);
    if (end == std::wstring::npos) {
      out += Escape(html.substr(i));
      break;
    }
    std::wstring tag = html.substr(i + 1, end - i - 1);
    i = end + 1;
    bool closing = !tag.empty() && tag[0] == L'/';
    std::wstring body = closing ? tag.substr(1) : tag;
    size_t nameEnd = 0;
    while (nameEnd < body.size() && std::iswalnum(body[nameEnd])) ++nameEnd;
    const std::wstring name = Lower(body.substr(0, nameEnd));
    if (!closing && (name == L"script" || name == L"style")) {
      // Their content is no text to show.
      size_t close = lowered.find(L"</" + name, i);
      if (close == std::wstring::npos) break;
      size_t closeEnd = html.find(L'>', close);
      i = closeEnd == std::wstring::npos ? html.size() : closeEnd + 1;
      continue;
    }
    if (name == L"b" || name == L"i" || name == L"u" || name == L"strong" || name == L"em") {
      out += closing ? L"</" + name + L">" : L"<" + name + L">";
    } else if (name == L"br" && !closing) {
      out += L"<br>";
    } else if (name == L"a") {
      if (closing) {
        if (openLinks > 0) {
          out += L"</a>";
          --openLinks;
        }
      } else {
        const std::wstring href = AttributeOf(body, L"href");
        out += IsWebAddress(href) ? L"<a href=\"" + Escape(href) + L"\">" : std::wstring(L"<a>");
        ++openLinks;
      }
    }
  }
  while (openLinks-- > 0) out += L"</a>";
  return out;
}

}  // namespace VeldInstaller
