// The compiled part of Asio (with its SSL streams) and Beast: every target builds with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (root CMakeLists.txt),
// so their headers only declare these functions and this file defines them once.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
