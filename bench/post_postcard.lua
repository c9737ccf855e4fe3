-- POST /postcards with both addresses inline (each request stores a postcard
-- and two addresses) and template artwork.
dofile("common.lua")
wrk.method = "POST"
wrk.path = "/postcards"
wrk.headers["Authorization"] = "Basic dGVzdF9rZXk6"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"to":{"name":"Ava Stone","address_line1":"1 Main St","address_city":"Portland",' ..
           '"address_state":"ME","address_zip":"04101","address_country":"US"},' ..
           '"from":{"company":"Vek Mailroom","address_line1":"1 Dock Rd","address_city":"Portland",' ..
           '"address_state":"ME","address_zip":"04101","address_country":"US"},' ..
           '"front":"tmpl_front","back":"tmpl_back","use_type":"operational"}'
