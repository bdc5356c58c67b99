/*
 * Gathers the passwords of URLs found in a command line and its environment, then looks for them
 * in a text by plain substring search. AddCommand only picks out the candidates; AddUrl decides
 * what is kept.
 */
#include "support/secrets.hpp"

#include <algorithm>
#include <cctype>

#include "platform/url.hpp"

namespace wattlark::testing {

namespace {
constexpr std::size_t kShortestSecret = 4;
}  // namespace

void Secrets::AddUrl(std::string_view text) {
  auto url = platform::Url::Parse(text);
  if (!url || !url->HasPassword()) return;
  // For a password written p%40ss both p@ss and p%40ss are kept. Without escapes the two forms are
  // equal and the search below drops the second.
  for (std::string secret : {url->Password(), std::string(url->Raw().encoded_password())}) {
    if (secret.size() >= kShortestSecret &&
        std::ranges::find(passwords_, secret) == passwords_.end()) {
      passwords_.push_back(std::move(secret));
    }
  }
}

void Secrets::AddCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  for (const auto& arg : argv) {
    // Only arguments with a leading dash are cut at '=', so a bare URL with '=' in its query stays
    // whole.
    const auto eq = arg.starts_with('-') ? arg.find('=') : std::string::npos;
    AddUrl(eq == std::string::npos ? std::string_view(arg) : std::string_view(arg).substr(eq + 1));
  }
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "all_proxy" || name == "http_proxy" || name == "https_proxy") {
      AddUrl(std::string_view(entry).substr(eq + 1));
    }
  }
}

bool Secrets::ShownIn(std::string_view text) const {
  return std::ranges::any_of(passwords_, [&](const std::string& secret) {
    return text.find(secret) != std::string_view::npos;
  });
}

}  // namespace wattlark::testing
