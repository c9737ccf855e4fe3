-- Mixed reads and writes, in a fixed cycle of ten requests per connection:
-- six GETs of one address, three listings, one POST /addresses.
dofile("common.lua")
local auth = "Basic dGVzdF9rZXk6"
local body = '{"name":"Jo Mixed","address_line1":"2 Main St","address_city":"Portland",' ..
             '"address_state":"ME","address_zip":"04101"}'
local get_one, list, post
local n = 0
function init(args)
  get_one = wrk.format("GET", "/addresses/adr_0000000000001001", {["Authorization"] = auth})
  list = wrk.format("GET", "/addresses", {["Authorization"] = auth})
  post = wrk.format("POST", "/addresses",
                    {["Authorization"] = auth, ["Content-Type"] = "application/json"}, body)
end
function request()
  n = n + 1
  local k = n % 10
  if k == 0 then return post end
  if k == 3 or k == 6 or k == 9 then return list end
  return get_one
end
