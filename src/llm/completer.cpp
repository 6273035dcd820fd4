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

}  // namespace mivra::llm
