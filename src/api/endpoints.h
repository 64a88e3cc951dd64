// The table of the service's endpoints.
#ifndef VISTREL_API_ENDPOINTS_H_
#define VISTREL_API_ENDPOINTS_H_

#include <string>
#include <vector>

#include "api/handler_types.h"

void register_endpoints(api_map_t& api_map);
/*!
    ensures
        - api_map holds the row (handler, description) of every endpoint of
          the service under its path
!*/

std::vector<std::string> help_order(const api_map_t& api_map);
/*!
    ensures
        - returns every path of api_map once, in the order the help lists
          them: the nine original endpoints in table order, then the people
          endpoints (count, list, set, rename, delete) in that order
!*/

void register_body_handlers(body_handler_map_t& body_handlers);
/*!
    ensures
        - body_handlers holds the body handler of each endpoint that has one
!*/

#endif  // VISTREL_API_ENDPOINTS_H_
