// Asio, Asio's SSL layer and Beast are header-only by default, which would
// make every file that touches them pay for the whole library. Built with
// separate compilation, their definitions live in this one translation unit.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
