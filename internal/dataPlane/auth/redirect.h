#pragma once

#include <string_view>

#include <boost/beast/http.hpp>

namespace zerla::auth {

inline constexpr std::string_view kPortalPage = "/zerlalink-portal.html";

// For a request the management web server has no route for while the portal is on: a client
// at the node's tunnel address or inside one of the host's bridge subnets gets a 307 to the
// portal page, with `original_url` (scheme, host and request URI) as its "redirect" query value,
// and the result is true. Anyone else gets only "Cache-Control: no-cache" and false: the caller
// answers as for any unknown route. `client_ip` is the client's address as the server
// determines it.
bool RedirectToAuthPage(boost::beast::http::response<boost::beast::http::string_body>& response,
                        std::string_view client_ip, std::string_view original_url);

}  // namespace zerla::auth
