-- GET the first page of the address listing (the path comes from the runner:
-- "/addresses" or "/addresses?limit=10").
dofile("common.lua")
wrk.method = "GET"
wrk.path = os.getenv("BENCH_PATH") or "/addresses"
wrk.headers["Authorization"] = "Basic dGVzdF9rZXk6"
