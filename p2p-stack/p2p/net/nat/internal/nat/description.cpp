/*
 * Turns the XML of a gateway's device description into a tree of devices and services, and escapes
 * or unescapes XML text. ParseDescription cuts the input into tags and text and drives a Builder,
 * which checks nesting and limits as it goes and files each value when its element closes. A tree
 * comes out only if every step and the final Finish succeed; the first failure ends the parse with
 * its error. Each parse has a Builder of its own, so calls share no state.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/description.h"

#include <charconv>

#include <fmt/format.h>

namespace p2p::internal::nat {
namespace {

// The element name without its namespace prefix.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  // A name without a colon is kept whole: "s:Body" gives "Body", "device" stays "device".
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

base::Error Malformed(std::string_view why) {
  return base::Error(fmt::format("malformed device description: {}", why));
}

// Builds the device tree while the reader walks the elements.
class Builder {
 public:
  base::Result<void> Open(std::string_view name) {
    // The size is taken before the push, so 32 open elements are allowed and the 33rd is refused.
    if (path_.size() >= kMaxDepth) return std::unexpected(Malformed("nested too deep"));
    path_.emplace_back(name);
    // Text that stands before a child tag is dropped here, so a value is what follows the last tag
    // inside its element.
    text_.clear();
    if (name == "device") {
      if (++devices_ > kMaxDevices) return std::unexpected(Malformed("too many devices"));
      if (open_.empty()) {
        if (have_root_) return std::unexpected(Malformed("two root devices"));
        have_root_ = true;
        open_.push_back(&root_.device);
      } else if (Parent() == "deviceList") {
        // Growing this list may move its elements, but they are closed siblings. The devices that
        // open_ points to sit in lists of outer devices, which do not grow while an inner one is
        // open.
        open_.push_back(&open_.back()->devices.emplace_back());
      } else {
        return std::unexpected(Malformed("device outside a device list"));
      }
    } else if (name == "service" && !open_.empty() && Parent() == "serviceList") {
      if (++services_ > kMaxServices) return std::unexpected(Malformed("too many services"));
      open_.back()->services.emplace_back();
    }
    return {};
  }

  // Pieces are appended, so a value that a comment splits in two comes out joined.
  void Text(std::string_view text) { text_ += text; }

  base::Result<void> Close(std::string_view name) {
    if (path_.empty() || path_.back() != name) return std::unexpected(Malformed("tags not nested"));
    // Popped before the tests below, so that path_.back() is then the parent of the element being
    // closed.
    path_.pop_back();
    // Trimmed before decoding, so whitespace written as a numeric reference is kept.
    const std::string value = XMLUnescape(Trim(text_));
    text_.clear();
    if (name == "device") {
      if (!open_.empty()) open_.pop_back();
    } else if (name == "URLBase" && !path_.empty() && path_.back() == "root") {
      root_.urlBase = value;
    } else if (!open_.empty() && !path_.empty()) {
      Device& dev = *open_.back();
      if (path_.back() == "device" && name == "deviceType") {
        dev.deviceType = value;
      } else if (path_.back() == "service" && !dev.services.empty()) {
        if (name == "serviceType") dev.services.back().serviceType = value;
        if (name == "controlURL") dev.services.back().controlURL = value;
      }
    }
    return {};
  }

  base::Result<RootDevice> Finish() {
    if (!path_.empty()) return std::unexpected(Malformed("unclosed elements"));
    if (!have_root_) return std::unexpected(Malformed("no root device"));
    return std::move(root_);
  }

 private:
  // The element that holds the one just opened.
  std::string_view Parent() const {
    // The element just opened is already the last in path_, so its parent is the one before; an
    // outermost element has none.
    if (path_.size() < 2) return {};
    return path_[path_.size() - 2];
  }
  static std::string_view Trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace ends here, since substr would throw on npos.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }

  std::vector<std::string> path_;
  // Open devices from the root inwards, pointing into root_ without owning; Open pushes and Close
  // pops one for each device element.
  std::vector<Device*> open_;
  std::string text_;
  RootDevice root_;
  bool have_root_ = false;
  size_t devices_ = 0;
  size_t services_ = 0;
};

void Visit(const Device& dev, const std::function<void(const Service&)>& fn) {
  for (const Service& s : dev.services) fn(s);
  // In a parsed tree each nested device takes two levels, deviceList and device, so 32 levels
  // bound this recursion to 16 devices.
  for (const Device& d : dev.devices) Visit(d, fn);
}

}  // namespace

base::Result<RootDevice> ParseDescription(std::string_view xml) {
  Builder b;
  size_t i = 0;
  while (i < xml.size()) {
    const size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    b.Text(xml.substr(i, lt - i));
    std::string_view rest = xml.substr(lt);
    // Declarations, comments, CDATA and processing instructions carry nothing we read.
    if (rest.starts_with("<!--")) {
      const size_t end = xml.find("-->", lt);
      if (end == std::string_view::npos) return std::unexpected(Malformed("unclosed comment"));
      i = end + 3;
      continue;
    }
    const size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return std::unexpected(Malformed("unclosed tag"));
    std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag.starts_with('?') || tag.starts_with('!')) continue;
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    const bool empty = !closing && tag.ends_with('/');
    // An empty element such as "<empty/>" goes through both Open and Close below, so the slash
    // must not stay in its name.
    if (empty) tag.remove_suffix(1);
    const std::string_view name = LocalName(tag.substr(0, tag.find_first_of(" \t\r\n")));
    if (name.empty()) return std::unexpected(Malformed("empty tag name"));
    if (!closing) {
      if (auto r = b.Open(name); !r) return std::unexpected(r.error());
    }
    if (closing || empty) {
      if (auto r = b.Close(name); !r) return std::unexpected(r.error());
    }
  }
  return b.Finish();
}

void VisitServices(const RootDevice& root, const std::function<void(const Service&)>& fn) {
  Visit(root.device, fn);
}

// One pass from left to right, so decoded output is not decoded again: "&amp;lt;" becomes "&lt;"
// and not "<".
std::string XMLUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    // An ampersand with no semicolon within ten characters is taken literally, as in
    // "/ctl?a=1&b=2".
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    char decoded = 0;
    if (entity == "amp") decoded = '&';
    if (entity == "lt") decoded = '<';
    if (entity == "gt") decoded = '>';
    if (entity == "quot") decoded = '"';
    if (entity == "apos") decoded = '\'';
    // "&#65;" and "&#x41;" both give "A". No digits, trailing characters, an overflow or zero
    // leave decoded at 0, and the text stays as written.
    if (entity.starts_with('#') && entity.size() > 1) {
      unsigned code = 0;
      const bool hex = entity[1] == 'x';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Only plain ASCII: nothing a gateway sends in a URL or a type needs more.
      if (ec == std::errc() && end == digits.data() + digits.size() && code > 0 && code < 0x80) {
        decoded = static_cast<char>(code);
      }
    }
    if (decoded == 0) {
      out += text[i];
      continue;
    }
    out += decoded;
    // The loop's own increment then steps past the semicolon.
    i = semi;
  }
  return out;
}

// Each input character is replaced once, so the ampersands of inserted entities are not escaped
// again, and XMLUnescape gives back the original text.
std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace p2p::internal::nat
