-- GET one stored address of the canonical world.
dofile("common.lua")
wrk.method = "GET"
wrk.path = "/addresses/adr_0000000000001001"
wrk.headers["Authorization"] = "Basic dGVzdF9rZXk6"
