#pragma once
// The one way into Asio and Beast: Boost 1.74's Asio misses an include of <utility> that
// C++20 and later need, so it comes first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
