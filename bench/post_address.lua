-- POST /addresses with a complete, valid US address: every request stores one.
dofile("common.lua")
wrk.method = "POST"
wrk.path = "/addresses"
wrk.headers["Authorization"] = "Basic dGVzdF9rZXk6"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"name":"Jo Bench","address_line1":"1 Main St","address_city":"Portland",' ..
           '"address_state":"ME","address_zip":"04101","metadata":{"run":"bench"}}'
