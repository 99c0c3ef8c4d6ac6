-- POST /route with a 300-byte JSON body, as the front-end sends it.
wrk.method = "POST"
wrk.path = "/route"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"locations":[{"lat":52.517037,"lon":13.38886,"type":"break"},{"lat":52.529407,"lon":13.397634,"type":"break"}],"costing":"auto","costing_options":{"auto":{"use_highways":0.5}},"directions_options":{"units":"kilometers","language":"en-US"},"id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}'
