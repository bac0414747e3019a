#pragma once

// Events with owned handlers.
//
// AL::Event and AL::Event1<A> keep an ordered list of handler objects and own
// them: a handler is deleted with its event. Raising an event calls every
// handler in subscription order; an exception from a handler ends the raise
// and propagates. A handler bound to an object calls a member function of it:
//
//   event.Subscribe(new AL::Event::Handler<Client>(this, &Client::OnTokenExpired));
//
// Events are neither copied nor moved: handlers usually hold a pointer to the
// event's owner.

#include <list>
#include <memory>

namespace AL {

class Event {
public:
    class HandlerBase {
    public:
        virtual ~HandlerBase() = default;
        virtual void operator()() = 0;
    };

    template <class T>
    class Handler : public HandlerBase {
    public:
        using Member = void (T::*)();
        Handler(T* object, Member member) : object_(object), member_(member) {}
        void operator()() override { (object_->*member_)(); }

    private:
        T* object_;
        Member member_;
    };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Takes ownership of the handler.
    void Subscribe(HandlerBase* handler) { handlers_.emplace_back(handler); }
    void Raise() {
        for (auto& handler : handlers_) (*handler)();
    }
    bool Empty() const { return handlers_.empty(); }

private:
    std::list<std::unique_ptr<HandlerBase>> handlers_;
};

template <class A>
class Event1 {
public:
    class HandlerBase {
    public:
        virtual ~HandlerBase() = default;
        virtual void operator()(A argument) = 0;
    };

    template <class T>
    class Handler : public HandlerBase {
    public:
        using Member = void (T::*)(A);
        Handler(T* object, Member member) : object_(object), member_(member) {}
        void operator()(A argument) override { (object_->*member_)(argument); }

    private:
        T* object_;
        Member member_;
    };

    Event1() = default;
    Event1(const Event1&) = delete;
    Event1& operator=(const Event1&) = delete;

    // Takes ownership of the handler.
    void Subscribe(HandlerBase* handler) { handlers_.emplace_back(handler); }
    void Raise(A argument) {
        for (auto& handler : handlers_) (*handler)(argument);
    }
    bool Empty() const { return handlers_.empty(); }

private:
    std::list<std::unique_ptr<HandlerBase>> handlers_;
};

}  // namespace AL
