#include "core/constant/packet.h"

namespace veltrane::constant {
namespace {

class packetWithMetadata final : public PacketAdapter {
 public:
  packetWithMetadata(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Address LocalAddr() const override { return packet_->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    return packet_->WriteBack(b, addr);
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  const std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetWithMetadata>(std::move(packet), std::move(metadata));
}

}  // namespace veltrane::constant
