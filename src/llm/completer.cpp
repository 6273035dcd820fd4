/*
 * Each model error is a function-local static built by the first call to its function, so it
 * exists before anyone compares against it, whatever the order of static initialisation.
 * Concurrent first calls still build one object. Later calls return that same object, which keeps
 * comparison by identity working.
 */
#include "llm/completer.hpp"

namespace mivra::llm {

const base::Error& ErrSuperseded() {
    static const base::Error e = base::Error::sentinel("llm: 请求已被更新请求替换");
    return e;
}

const base::Error& ErrInsufficientBalance() {
    static const base::Error e = base::Error::sentinel("llm: 余额不足");
    return e;
}

const base::Error& ErrRateLimited() {
    static const base::Error e = base::Error::sentinel("llm: 调用太频繁");
    return e;
}

const base::Error& ErrLoginExpired() {
    static const base::Error e = base::Error::sentinel("llm: 登录已过期");
    return e;
}

const base::Error& ErrKeyRejected() {
    static const base::Error e = base::Error::sentinel("llm: API Key 无效或无权使用该模型");
    return e;
}

const base::Error& ErrNoAPIKey() {
    static const base::Error e = base::Error::sentinel("llm: api_key 未配置");
    return e;
}

const base::Error& ErrBadBaseURL() {
    static const base::Error e =
        base::Error::sentinel("llm: Base URL 不是 http:// 或 https:// 地址");
    return e;
}

}  // namespace mivra::llm
