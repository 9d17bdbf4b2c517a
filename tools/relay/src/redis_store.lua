-- The relay's state in Redis. Every store call is one run of this script, so each call is atomic whatever
-- relay process makes it. ARGV[1] names the call, ARGV[2] the pairing (installation id), the rest its values.
-- The relay puts two lines before this text: the flags line (calls that only read run with no-writes; calls
-- that free or keep a receiver's presence run even when Redis is out of memory; every other call is refused
-- whole when Redis is out of memory, so that no call stops half-way) and the LIMITS table.
--
-- Per pairing P, under the hash tag {P} so that one pairing's keys stay together:
--   mr:{P}      hash   p=1 while the pairing holds anything; holder (receiver generation); seen (last heard, ms);
--                      mb (what its kept messages cost, against the pairing's own budget)
--   mr:{P}:q    zset   lower-case message id -> sequence number (the order messages go to the receiver)
--   mr:{P}:m    hash   lower-case message id -> id as posted, "\n", payload
--   mr:{P}:r    hash   lower-case message id -> receipt;       mr:{P}:ro   zset  id -> order (oldest goes first)
--   mr:{P}:rq   hash   lower-case request id -> expiresAt, "\n", state, "\n", id;  mr:{P}:rqo  zset  id -> order
--   mr:{P}:d    hash   device token -> JSON {platform, environment};               mr:{P}:do   zset  token -> order
-- Shared:
--   mr:expiry   zset   "KIND\tP\tKEY" -> when it is due (ms): m message, r receipt, q request, d device,
--                      s last-seen time, h receiver presence (a relay process that died cannot say goodbye)
--   mr:counts   hash   messages, receipts, requests, devices, bytes, pairings: what the metrics show, and the
--                      bytes the budget is checked against (the same reckoning as the in-memory store)
--   mr:seq, mr:gen, mr:order   counters: message sequence numbers, receiver generations, insertion order

local ITEM = 512
local PAIRING = 640
local COUNTS = 'mr:counts'
local EXPIRY = 'mr:expiry'

local function base(p) return 'mr:{' .. p .. '}' end
local function key(p, suffix) return 'mr:{' .. p .. '}:' .. suffix end
local function due(kind, p, k) return kind .. '\t' .. p .. '\t' .. (k or '') end
local function count(field, by) redis.call('HINCRBY', COUNTS, field, by) end
local function bytes() return tonumber(redis.call('HGET', COUNTS, 'bytes') or '0') end
local function fits(cost) return bytes() + cost <= LIMITS.maxBytes end
local function exists(p) return redis.call('EXISTS', base(p)) == 1 end
local function costOfNew(p)
    if exists(p) then return 0 end
    return PAIRING + #p
end

-- The last quarter of the budget is kept for pairings whose receiver is connected or was within the
-- retention, so that made-up pairings cannot fill it.
local function reserveFor(p)
    local fields = redis.call('HMGET', base(p), 'holder', 'seen')
    if fields[1] or fields[2] then return 0 end
    return math.floor(LIMITS.maxBytes / 4)
end

local function obtain(p)
    if not exists(p) then
        redis.call('HSET', base(p), 'p', '1')
        count('pairings', 1)
        count('bytes', PAIRING + #p)
    end
end

local function dropIfEmpty(p)
    local b = base(p)
    if redis.call('EXISTS', b) == 0 then return end
    if redis.call('ZCARD', key(p, 'q')) == 0 and redis.call('HLEN', key(p, 'r')) == 0 and
        redis.call('HLEN', key(p, 'rq')) == 0 and redis.call('HLEN', key(p, 'd')) == 0 and
        redis.call('HEXISTS', b, 'holder') == 0 and redis.call('HEXISTS', b, 'seen') == 0 then
        redis.call('DEL', b)
        count('pairings', -1)
        count('bytes', -(PAIRING + #p))
    end
end

local function splitMessage(stored)
    local cut = string.find(stored, '\n', 1, true)
    return string.sub(stored, 1, cut - 1), string.sub(stored, cut + 1)
end

local function eraseMessage(p, k)
    local stored = redis.call('HGET', key(p, 'm'), k)
    if not stored then return end
    local id, payload = splitMessage(stored)
    redis.call('HDEL', key(p, 'm'), k)
    redis.call('ZREM', key(p, 'q'), k)
    redis.call('ZREM', EXPIRY, due('m', p, k))
    count('messages', -1)
    count('bytes', -(ITEM + #id + #payload))
    redis.call('HINCRBY', base(p), 'mb', -(ITEM + #id + #payload))
end

local function eraseReceipt(p, k)
    local receipt = redis.call('HGET', key(p, 'r'), k)
    if not receipt then return end
    redis.call('HDEL', key(p, 'r'), k)
    redis.call('ZREM', key(p, 'ro'), k)
    redis.call('ZREM', EXPIRY, due('r', p, k))
    count('receipts', -1)
    count('bytes', -(ITEM + #k + #receipt))
end

local function splitRequest(stored)
    local first = string.find(stored, '\n', 1, true)
    local second = string.find(stored, '\n', first + 1, true)
    return string.sub(stored, 1, first - 1), string.sub(stored, first + 1, second - 1), string.sub(stored, second + 1)
end

local function eraseRequest(p, k)
    local stored = redis.call('HGET', key(p, 'rq'), k)
    if not stored then return end
    local expiresAt, state, id = splitRequest(stored)
    redis.call('HDEL', key(p, 'rq'), k)
    redis.call('ZREM', key(p, 'rqo'), k)
    redis.call('ZREM', EXPIRY, due('q', p, k))
    count('requests', -1)
    count('bytes', -(ITEM + #id + #state))
end

local function deviceCost(token, device)
    return ITEM + #device.platform + #device.environment + #token
end

local function eraseDevice(p, token)
    local stored = redis.call('HGET', key(p, 'd'), token)
    if not stored then return end
    redis.call('HDEL', key(p, 'd'), token)
    redis.call('ZREM', key(p, 'do'), token)
    redis.call('ZREM', EXPIRY, due('d', p, token))
    count('devices', -1)
    count('bytes', -deviceCost(token, cjson.decode(stored)))
end

local function oldest(zset)
    local first = redis.call('ZRANGE', zset, 0, 0)
    return first[1]
end

local function holder(p)
    return redis.call('HGET', base(p), 'holder')
end

-- A receiver's connection ended (or its relay process went silent): the pairing shows none, and when it was
-- last heard from is kept for the retention, unless the store is full.
local function release(p, seen)
    local b = base(p)
    redis.call('HDEL', b, 'holder')
    redis.call('ZREM', EXPIRY, due('h', p))
    if fits(0) then
        redis.call('HSET', b, 'seen', seen)
        redis.call('ZADD', EXPIRY, seen + LIMITS.retention, due('s', p))
    else
        redis.call('HDEL', b, 'seen')
        redis.call('ZREM', EXPIRY, due('s', p))
    end
    dropIfEmpty(p)
end

local calls = {}

-- Tells the other relay processes through CHANNEL, in the same step as the write, so that the news costs no
-- round trip of its own: the sender's ORIGIN, a space, the event (see RedisBus::encode). Sequence numbers
-- travel as text: they may outgrow what a JSON number keeps exactly.
local function announce(channel, origin, event)
    if channel ~= '' then redis.call('PUBLISH', channel, origin .. ' ' .. cjson.encode(event)) end
end

-- keep P KEY ID PAYLOAD NOW CHANNEL ORIGIN NEWOK -> {kind, receipt, receiverConnected, sequence, previous, created}
function calls.keep(p, k, id, payload, now, channel, origin, newOK)
    now = tonumber(now)
    local connected = 0
    local size = ITEM + #id + #payload
    local had = exists(p)
    if not had and newOK ~= '1' then return {'newPairingRefused', '', 0} end
    if had then
        local fields = redis.call('HMGET', base(p), 'holder', 'seen', 'mb')
        if fields[1] then connected = 1 end
        local receipt = redis.call('HGET', key(p, 'r'), k)
        if receipt then return {'acknowledged', receipt, connected} end
        if redis.call('HEXISTS', key(p, 'm'), k) == 1 then return {'alreadyKept', '', connected} end
        local queued = redis.call('ZCARD', key(p, 'q'))
        if queued >= LIMITS.maxQueue then return {'queueFull', '', connected} end
        -- A receiver that was never there cannot take anything off the queue: such a pairing is most likely
        -- made up, and gets a smaller share.
        local budget = LIMITS.maxPairingBytes
        if not fields[1] and not fields[2] then budget = math.floor(budget / 8) end
        if queued > 0 and tonumber(fields[3] or '0') + size > budget then return {'pairingFull', '', connected} end
    end
    if not fits(size + costOfNew(p) + reserveFor(p)) then return {'storeFull', '', connected} end
    obtain(p)
    redis.call('HINCRBY', base(p), 'mb', size)
    local last = redis.call('ZREVRANGE', key(p, 'q'), 0, 0, 'WITHSCORES')
    local previous = last[2] or '0'
    local sequence = redis.call('INCR', 'mr:seq')
    redis.call('ZADD', key(p, 'q'), sequence, k)
    redis.call('HSET', key(p, 'm'), k, id .. '\n' .. payload)
    redis.call('ZADD', EXPIRY, now + LIMITS.retention, due('m', p, k))
    count('messages', 1)
    count('bytes', size)
    announce(channel, origin, {k = 'messages', p = p, s = tostring(sequence), v = previous, i = id, d = payload})
    local created = 0
    if not had then created = 1 end
    return {'kept', '', connected, tostring(sequence), previous, created}
end

-- after P AFTER MAXCOUNT MAXBYTES -> {more, sequence, id, payload, sequence, id, payload, ...}
function calls.after(p, after, maxCount, maxBytes)
    maxCount = tonumber(maxCount)
    maxBytes = tonumber(maxBytes)
    local result = {0}
    local entries = redis.call('ZRANGEBYSCORE', key(p, 'q'), '(' .. after, '+inf', 'WITHSCORES', 'LIMIT', 0,
        maxCount + 1)
    local taken = 0
    local total = 0
    for i = 1, #entries, 2 do
        local stored = redis.call('HGET', key(p, 'm'), entries[i])
        local id, payload = splitMessage(stored)
        if taken >= maxCount or (taken > 0 and total + #payload > maxBytes) then
            result[1] = 1
            break
        end
        total = total + #payload
        taken = taken + 1
        result[#result + 1] = entries[i + 1]
        result[#result + 1] = id
        result[#result + 1] = payload
    end
    return result
end

-- ack P KEY RECEIPT NOW CHANNEL ORIGIN -> {kept, noRoom}
function calls.ack(p, k, receipt, now, channel, origin)
    now = tonumber(now)
    if not exists(p) then return {0, 0} end
    local stored = redis.call('HGET', key(p, 'm'), k)
    if not stored then return {0, 0} end
    local id, payload = splitMessage(stored)
    local freed = ITEM + #id + #payload
    local cost = ITEM + #k + #receipt
    -- Tiny messages answered with large receipts must not grow the store past its budget.
    if cost > freed and not fits(cost - freed) then return {0, 1} end
    eraseMessage(p, k)
    local order = redis.call('INCR', 'mr:order')
    redis.call('HSET', key(p, 'r'), k, receipt)
    redis.call('ZADD', key(p, 'ro'), order, k)
    redis.call('ZADD', EXPIRY, now + LIMITS.retention, due('r', p, k))
    count('receipts', 1)
    count('bytes', cost)
    while redis.call('ZCARD', key(p, 'ro')) > LIMITS.maxReceipts do
        eraseReceipt(p, oldest(key(p, 'ro')))
    end
    announce(channel, origin, {k = 'receipt', p = p, i = k, r = receipt})
    return {1, 0}
end

-- receipt P KEY -> {kind, receipt}
function calls.receipt(p, k)
    local receipt = redis.call('HGET', key(p, 'r'), k)
    if receipt then return {'ready', receipt} end
    if redis.call('HEXISTS', key(p, 'm'), k) == 1 then return {'pending', ''} end
    return {'unknown', ''}
end

-- status P -> {receiverConnected, lastSeen or -1, queued}
function calls.status(p)
    local fields = redis.call('HMGET', base(p), 'holder', 'seen')
    local connected = 0
    if fields[1] then connected = 1 end
    local seen = fields[2] or '-1'
    return {connected, seen, redis.call('ZCARD', key(p, 'q'))}
end

-- What the calls that add something answer: {1 stored, 0 store full, -1 new pairing refused; 1 pairing created}
local function made(had)
    if had then return {1, 0} end
    return {1, 1}
end

-- request P KEY ID EXPIRESAT STATE NEWOK -> {stored, created}
function calls.request(p, k, id, expiresAt, state, newOK)
    local had = exists(p)
    if not had and newOK ~= '1' then return {-1, 0} end
    if not fits(ITEM + #id + #state + costOfNew(p) + reserveFor(p)) then return {0, 0} end
    obtain(p)
    if redis.call('HLEN', key(p, 'rq')) >= LIMITS.maxRequests then eraseRequest(p, oldest(key(p, 'rqo'))) end
    local order = redis.call('INCR', 'mr:order')
    redis.call('HSET', key(p, 'rq'), k, expiresAt .. '\n' .. state .. '\n' .. id)
    redis.call('ZADD', key(p, 'rqo'), order, k)
    redis.call('ZADD', EXPIRY, expiresAt, due('q', p, k))
    count('requests', 1)
    count('bytes', ITEM + #id + #state)
    return made(had)
end

-- current P NOW -> {} or {id, expiresAt, state}
function calls.current(p, now)
    now = tonumber(now)
    local ids = redis.call('ZREVRANGE', key(p, 'rqo'), 0, -1)
    for _, k in ipairs(ids) do
        local expiresAt, state, id = splitRequest(redis.call('HGET', key(p, 'rq'), k))
        if state == 'requested' and tonumber(expiresAt) > now then return {id, expiresAt, state} end
    end
    return {}
end

-- claim P KEY NOW -> {kind, id, expiresAt, state}
function calls.claim(p, k, now)
    now = tonumber(now)
    local stored = redis.call('HGET', key(p, 'rq'), k)
    if not stored then return {'unknown'} end
    local expiresAt, state, id = splitRequest(stored)
    if tonumber(expiresAt) <= now then return {'unknown'} end
    if state ~= 'requested' then return {'alreadyClaimed'} end
    redis.call('HSET', key(p, 'rq'), k, expiresAt .. '\n' .. 'accepted' .. '\n' .. id)
    count('bytes', #'accepted' - #state)
    return {'claimed', id, expiresAt, 'accepted'}
end

-- device P TOKEN PLATFORM ENVIRONMENT NOW NEWOK -> {stored, created}
function calls.device(p, token, platform, environment, now, newOK)
    now = tonumber(now)
    local had = exists(p)
    if not had and newOK ~= '1' then return {-1, 0} end
    if had then eraseDevice(p, token) end
    local device = {platform = platform, environment = environment}
    local cost = deviceCost(token, device)
    if not fits(cost + costOfNew(p) + reserveFor(p)) then
        if had then dropIfEmpty(p) end
        return {0, 0}
    end
    obtain(p)
    if redis.call('HLEN', key(p, 'd')) >= LIMITS.maxDevices then eraseDevice(p, oldest(key(p, 'do'))) end
    local order = redis.call('INCR', 'mr:order')
    redis.call('HSET', key(p, 'd'), token, cjson.encode(device))
    redis.call('ZADD', key(p, 'do'), order, token)
    redis.call('ZADD', EXPIRY, now + LIMITS.retention, due('d', p, token))
    count('devices', 1)
    count('bytes', cost)
    return made(had)
end

-- connected P NOW NEWOK -> {generation, created}; {0, 0} for a new pairing refused. Otherwise always admitted:
-- connections have limits of their own.
function calls.connected(p, now, newOK)
    now = tonumber(now)
    local had = exists(p)
    if not had and newOK ~= '1' then return {0, 0} end
    obtain(p)
    local generation = redis.call('INCR', 'mr:gen')
    redis.call('HSET', base(p), 'holder', generation, 'seen', now)
    redis.call('ZREM', EXPIRY, due('s', p))
    redis.call('ZADD', EXPIRY, now + LIMITS.presence, due('h', p))
    local created = 0
    if not had then created = 1 end
    return {generation, created}
end

-- seen P GENERATION NOW -> 1 while that generation holds the pairing
function calls.seen(p, generation, now)
    now = tonumber(now)
    if holder(p) ~= generation then return 0 end
    redis.call('HSET', base(p), 'seen', now)
    redis.call('ZADD', EXPIRY, now + LIMITS.presence, due('h', p))
    return 1
end

-- disconnected P GENERATION NOW
function calls.disconnected(p, generation, now)
    if holder(p) == generation then release(p, tonumber(now)) end
    return 1
end

-- expire - NOW LIMIT -> {more, pairing, id, expiresAt, pairing, id, expiresAt, ...}: requests that expired unclaimed
function calls.expire(_, now, limit)
    local result = {0}
    local entries = redis.call('ZRANGEBYSCORE', EXPIRY, '-inf', now, 'LIMIT', 0, tonumber(limit))
    if #entries == tonumber(limit) then result[1] = 1 end
    for _, entry in ipairs(entries) do
        redis.call('ZREM', EXPIRY, entry)
        local first = string.find(entry, '\t', 1, true)
        local second = string.find(entry, '\t', first + 1, true)
        local kind = string.sub(entry, 1, first - 1)
        local p = string.sub(entry, first + 1, second - 1)
        local k = string.sub(entry, second + 1)
        if kind == 'm' then
            eraseMessage(p, k)
        elseif kind == 'r' then
            eraseReceipt(p, k)
        elseif kind == 'q' then
            local stored = redis.call('HGET', key(p, 'rq'), k)
            if stored then
                local expiresAt, state, id = splitRequest(stored)
                if state == 'requested' then
                    result[#result + 1] = p
                    result[#result + 1] = id
                    result[#result + 1] = expiresAt
                end
                eraseRequest(p, k)
            end
        elseif kind == 'd' then
            eraseDevice(p, k)
        elseif kind == 's' then
            redis.call('HDEL', base(p), 'seen')
        elseif kind == 'h' then
            local seen = redis.call('HGET', base(p), 'seen')
            if holder(p) then release(p, tonumber(seen or now)) end
        end
        dropIfEmpty(p)
    end
    return result
end

-- counts -> {pairings, messages, receipts, requests, devices, bytes}
function calls.counts()
    local values = redis.call('HMGET', COUNTS, 'pairings', 'messages', 'receipts', 'requests', 'devices', 'bytes')
    for i = 1, 6 do values[i] = tonumber(values[i] or '0') end
    return values
end

return calls[ARGV[1]](unpack(ARGV, 2))
